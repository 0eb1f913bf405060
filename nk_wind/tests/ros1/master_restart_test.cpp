// The ROS1 master of a running ros1_relay is killed and, later, started again on the same port. The
// master only introduces publishers to subscribers; what it means for the relay:
// - it keeps running: neither its ship nor its node watches the master;
// - a subscriber already connected keeps receiving, during the outage and after it;
// - a topic first seen during the outage is advertised once the master is back (roscpp retries
//   the registration), so a subscriber of the new master receives it from then on;
// - publishers advertised before the outage are not registered again with the new master (roscpp
//   does not re-register), so a new subscriber of such a topic is not introduced to the relay.
// Runs in a private network namespace: the relay and the coordinator use the default configuration.
#include <nk_testing/child.hpp>
#include <nk_testing/netns.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "relay_world.hpp"
#include "wind_file.hpp"

namespace nk_wind::ros1::testing {
namespace {

using nk_testing::Child;

class RelayMasterRestart : public RelayWorld {
 protected:
  // Blows `batch` at the relay through the coordinator.
  void blow(Coordinator& coordinator, const std::vector<nk_net::BagMsg>& batch) {
    const auto file = home_ / fmt::format("wind{}", blown_++);
    ASSERT_TRUE(nk_examples::coordinator::write_wind_file(file, batch).ok());
    coordinator.command("wind gale " + file.string());
    ASSERT_TRUE(coordinator.expect(fmt::format("wind gale {}", batch.size())));
  }
  // The next message line of `listener` (definition lines skipped), or "" after `limit`.
  static std::string next_message(Child& listener, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    for (;;) {
      auto line = listener.read_line(limit);
      if (!line) return "";
      if (!line->starts_with("definition ")) return *line;
    }
  }
  int blown_ = 0;
};

TEST_F(RelayMasterRestart, RelayKeepsRunningAndSubscribersOfTheNewMasterGetNewTopics) {
  if (!nk_testing::in_private_network(std::chrono::seconds(200))) return;
  use_ros_env();
  std::optional<Child> master = start_master();
  const std::uint16_t port = port_;
  Child early = start_listener();
  Coordinator coordinator(home_);
  Child relay = start_relay(port, {.set_env = {{"wind_name", "gale"}}});
  ASSERT_TRUE(coordinator.expect("registered gale Wind Reliable"));

  const auto before = imu(1, 1), during = imu(2, 2), after = imu(3, 3);
  ASSERT_NO_FATAL_FAILURE(blow(coordinator, {before}));
  EXPECT_EQ(next_message(early), expected("/imu", before.data));

  master.reset();  // killed
  ASSERT_NO_FATAL_FAILURE(blow(coordinator, {during}));
  EXPECT_EQ(next_message(early), expected("/imu", during.data)) << "the connected subscriber lost the relay";
  // A topic the relay has not advertised yet: its registration waits for the master.
  ASSERT_NO_FATAL_FAILURE(blow(coordinator, {odom()}));
  EXPECT_EQ(relay.wait_exit(std::chrono::milliseconds(500)), -1) << relay.err();

  master.emplace(start_master(port));
  Child late({"/usr/bin/python3", NK_WIND_LISTENER, "/odom=nav_msgs/Odometry"}, child_env(port));
  ASSERT_TRUE(late.expect_line("ready", std::chrono::seconds(30)));
  ASSERT_NO_FATAL_FAILURE(blow(coordinator, {after, odom()}));
  EXPECT_EQ(next_message(early), expected("/imu", after.data));
  // "ready" means the new master lists the subscription; the subscriber may still be connecting to
  // the relay, and a message published before that is not kept for it (not latched): blow again.
  std::string got;
  for (int i = 0; i < 10 && got.empty(); ++i) {
    got = next_message(late, std::chrono::seconds(2));
    if (got.empty()) ASSERT_NO_FATAL_FAILURE(blow(coordinator, {odom()}));
  }
  EXPECT_EQ(got, expected("/odom", odom().data)) << relay.err();
  EXPECT_EQ(relay.wait_exit(std::chrono::milliseconds(0)), -1) << relay.err();
}

}  // namespace
}  // namespace nk_wind::ros1::testing
