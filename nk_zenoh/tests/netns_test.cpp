// The layer's default configuration (multicast scouting) and the tcp/0.0.0.0:7447 router template,
// exercised only inside a private network namespace created here (design.md): `unshare -n`, then lo up,
// multicast on, a route for 224.0.0.0/4 on lo. The checks themselves run in netns_helper, a child
// process. Where the machine refuses a namespace the test says so and skips.
#include <gtest/gtest.h>

#include <cstdlib>

#include "test_util.hpp"

#ifndef NK_ZENOH_NETNS_HELPER
#error "NK_ZENOH_NETNS_HELPER must name the netns_helper executable"
#endif

namespace {

using namespace nkz_test;

const char* kSetUp = "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo";

// Whether `unshare <flags>` can make a namespace where lo can be set up: exit status of a dry run.
bool namespace_works(const std::string& flags, std::string& why) {
  Child probe({"sh", "-c", "unshare " + flags + " sh -c '" + std::string(kSetUp) + "' 2>&1"});
  std::string out;
  while (auto line = probe.read_line(5000ms)) out += *line + "\n";
  int rc = probe.wait_exit(10000ms);
  if (rc == 0) return true;
  why += "`unshare " + flags + "` refused (status " + std::to_string(rc) + "): " + out;
  return false;
}

TEST(PrivateNetworkNamespace, DefaultConfigurationSessionsFindEachOther) {
  std::string why;
  std::string flags;
  if (namespace_works("-n", why)) {
    flags = "-n";
  } else if (namespace_works("-r -n", why)) {  // an unprivileged user namespace, where allowed
    flags = "-r -n";
  } else {
    GTEST_SKIP() << "this machine refuses a private network namespace, so the default configuration "
                    "(multicast scouting) is not exercised: "
                 << why;
  }
  std::vector<std::string> argv = {"unshare"};
  if (flags == "-r -n") argv.push_back("-r");
  argv.insert(argv.end(), {"-n", "sh", "-c", std::string(kSetUp) + " && exec \"$0\"", NK_ZENOH_NETNS_HELPER});
  Child helper(argv);
  std::string out;
  while (auto line = helper.read_line(60000ms)) {
    out += *line + "\n";
    if (*line == "ALL OK" || line->rfind("FAIL", 0) == 0) break;
  }
  int rc = helper.wait_exit(30000ms);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("ALL OK"), std::string::npos) << out;
  EXPECT_NE(out.find("ok default sessions found each other"), std::string::npos) << out;
  EXPECT_NE(out.find("ok sample exchanged"), std::string::npos) << out;
  EXPECT_NE(out.find("ok default session found the router"), std::string::npos) << out;
  EXPECT_NE(out.find("ok query answered through the router"), std::string::npos) << out;
}

}  // namespace
