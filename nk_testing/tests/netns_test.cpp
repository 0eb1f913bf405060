/*
 * Tests the private network namespace runner: inside the namespace only loopback exists, it is up,
 * and it carries the multicast route; processes started inside share the namespace and do not see
 * the marker variable; and a failure inside makes the outer test fail.
 */
#include "nk_testing/netns.hpp"

#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "nk_testing/child.hpp"

namespace nk_testing {
namespace {

std::string net_namespace_of(const std::string& pid) {
  return std::filesystem::read_symlink("/proc/" + pid + "/ns/net").string();
}

TEST(PrivateNetwork, OnlyLoopbackUpWithMulticastRoute) {
  // In the outer run, in_private_network starts the copy inside the namespace and returns false,
  // so the body runs only in that copy.
  if (!in_private_network()) return;
  // /proc/self/net follows this process's namespace (/sys/class/net would show the mounter's).
  std::set<std::string> interfaces;
  std::ifstream dev("/proc/self/net/dev");
  for (std::string line; std::getline(dev, line);) {
    const auto colon = line.find(':');
    // The two header lines of /proc/net/dev contain no ':', so only interface lines are parsed.
    if (colon == std::string::npos) continue;
    const auto start = line.find_first_not_of(' ');
    interfaces.insert(line.substr(start, colon - start));
  }
  EXPECT_EQ(interfaces, std::set<std::string>{"lo"});

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ifreq req{};
  std::strcpy(req.ifr_name, "lo");
  ASSERT_EQ(::ioctl(fd, SIOCGIFFLAGS, &req), 0);
  ::close(fd);
  EXPECT_TRUE(req.ifr_flags & IFF_UP);
  EXPECT_TRUE(req.ifr_flags & IFF_MULTICAST);
  const ChildRun route = run_child({"ip", "route", "show", "224.0.0.0/4"});
  EXPECT_NE(route.out.find("dev lo"), std::string::npos) << route.out;
}

TEST(PrivateNetwork, ProcessesStartedInsideShareTheNamespace) {
  if (!in_private_network()) return;
  Child ship({"sleep", "60"});
  // The targets of the two ns/net links are equal only when both processes are in the same network
  // namespace.
  EXPECT_EQ(net_namespace_of(std::to_string(ship.pid())), net_namespace_of("self"));
  EXPECT_EQ(std::getenv("NK_TESTING_PRIVATE_NETWORK"), nullptr) << "the marker leaks into processes started inside";
}

// Run only by the test below.
TEST(PrivateNetwork, DISABLED_FailsInside) {
  if (!in_private_network()) return;
  ADD_FAILURE() << "a failure inside the namespace";
}

TEST(PrivateNetworkRunner, FailureInsideFailsTheTest) {
  if (!private_network_support().available) GTEST_SKIP() << private_network_support().refusal;
  // GTEST_* variables are removed, so sharding or output settings of this run cannot reach the
  // inner run.
  const ChildRun r =
      run_child({self_exe(), "--gtest_filter=PrivateNetwork.DISABLED_FailsInside", "--gtest_also_run_disabled_tests"},
                {.unset_env = {"GTEST_*"}, .stderr_to = StderrTo::Stdout}, 60s);
  // Exit status 1 shows that the failure inside the namespace reached the outer copy.
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("the test failed inside its private network namespace"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("a failure inside the namespace"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace nk_testing
