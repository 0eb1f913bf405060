// The layer's default configuration (multicast scouting) and the tcp/0.0.0.0:7447 router template,
// exercised only inside a private network namespace (nk_testing: `unshare -n`, then lo up, multicast on,
// a route for 224.0.0.0/4 on lo). The checks themselves run in netns_helper, a child process. Where the
// machine refuses a namespace the test says so and skips.
#include <gtest/gtest.h>

#include <nk_testing/netns.hpp>

#include "test_util.hpp"

#ifndef NK_ZENOH_NETNS_HELPER
#error "NK_ZENOH_NETNS_HELPER must name the netns_helper executable"
#endif

namespace {

using namespace nkz_test;

TEST(PrivateNetworkNamespace, DefaultConfigurationSessionsFindEachOther) {
  const auto& support = nk_testing::private_network_support();
  if (!support.available) {
    GTEST_SKIP() << "this machine refuses a private network namespace, so the default configuration "
                    "(multicast scouting) is not exercised: "
                 << support.refusal;
  }
  Child helper(nk_testing::in_fresh_private_network({NK_ZENOH_NETNS_HELPER}));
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
