// The ros1_relay program with a real ROS1 master (rosmaster), the example coordinator and a rospy
// subscriber (listener.py). The coordinator and the relay use the system's default configurations
// (a router on every interface, multicast scouting), so each case runs inside a private network
// namespace with only lo up.
#include <nk_testing/child.hpp>
#include <nk_testing/netns.hpp>
#include <nk_testing/port.hpp>

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "relay_world.hpp"
#include "wind_file.hpp"

namespace nk_wind::ros1::testing {
namespace {

using nk_testing::Child;

class Relay : public RelayWorld {};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST_F(Relay, StartUpAndExitStatuses) {
  if (!nk_testing::in_private_network(std::chrono::seconds(200))) return;
  use_ros_env();
  enum class Master { None, OnFreePort, OnDefaultPort };
  enum class Then { Nothing, Torpedo, Silence };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> set_env = {};
    std::vector<std::string> unset_env = {};
    Master master = Master::OnFreePort;
    bool coordinator = true;
    std::string ship = "";  // the name the coordinator sees register
    Then then = Then::Nothing;
    int status = 0;
    std::string error = "";  // the line on standard error that starts with "Error: "; none when empty
  };
  const std::string not_utf8 = "tur\xff\xfe";
  const std::string unused_port = fmt::format("http://127.0.0.1:{}", nk_testing::free_port());
  const std::string not_unicode = "Error: Could not fetch env variable because it is not unicode";
  const Case cases[] = {
      {.name = "wind_name not UTF-8",
       .set_env = {{"wind_name", not_utf8}},
       .master = Master::None,
       .coordinator = false,
       .status = 1,
       .error = not_unicode},
      {.name = "ROS_MASTER_URI not UTF-8",
       .set_env = {{"ROS_MASTER_URI", not_utf8}},
       .master = Master::None,
       .coordinator = false,
       .status = 1,
       .error = not_unicode},
      {.name = "ROS_MASTER_URI without a scheme",
       .set_env = {{"ROS_MASTER_URI", "127.0.0.1:11311"}},
       .master = Master::None,
       .coordinator = false,
       .status = 1,
       .error = "Error: "},
      {.name = "ROS_MASTER_URI forging a log line",
       .set_env = {{"ROS_MASTER_URI", "http://h:1\n[ERROR] nk_sea::ship: forged"}},
       .master = Master::None,
       .coordinator = false,
       .status = 1,
       .error = "Error: Invalid ROS_MASTER_URI \"http://h:1\\n[ERROR] nk_sea::ship: forged\": "},
      {.name = "ROS_MASTER_URI with a 64 KiB host: unreachable, quiet",
       .set_env = {{"ROS_MASTER_URI", "http://" + std::string(64 * 1024, 'a') + ":11311"}},
       .master = Master::None,
       .coordinator = false,
       .status = 0},
      // roscpp takes the name; the messaging layer refuses the ship's keys once it is connected to the
      // coordinator's router, which the peer configuration does before the keys are declared.
      {.name = "wind_name of 64 KiB",
       .set_env = {{"wind_name", std::string(64 * 1024, 'w')}, {"NEROK_COORD_ADDR", "tcp/127.0.0.1:7447"}},
       .status = 1,
       .error = "Error: Failed to create data queryable"},
      {.name = "wind_name with '*'",
       .set_env = {{"wind_name", "gust*"}},
       .coordinator = false,
       .status = 1,
       .error = "Error: Could not create the ROS1 node \"gust*\": "},
      {.name = "master unreachable: quiet",
       .set_env = {{"ROS_MASTER_URI", unused_port}},
       .master = Master::None,
       .coordinator = false,
       .status = 0},
      {.name = "no host address for the node: quiet", .set_env = {{"ROS_IP", ""}}, .coordinator = false, .status = 0},
      {.name = "ROS_MASTER_URI unset, no coordinator",
       .unset_env = {"ROS_MASTER_URI"},
       .master = Master::OnDefaultPort,
       .coordinator = false,
       .status = 1,
       .error = "Error: Wind(\"turbine_ros1\") Registration timed out \u2014 no coordinator reachable"},
      {.name = "wind_name empty",
       .set_env = {{"wind_name", ""}},
       .status = 1,
       .error = "Error: Could not create the ROS1 node \"\": "},
      {.name = "wind_name unset, torpedo", .ship = "turbine_ros1", .then = Then::Torpedo, .status = 0},
      // Each value is warned about and replaced by its default; the relay runs as usual.
      {.name = "bad NEROK_DOMAIN_ID, NEROK_COORD_ADDR and NK_LOG",
       .set_env = {{"wind_name", "gale"},
                   {"NEROK_DOMAIN_ID", "-1"},
                   {"NEROK_COORD_ADDR", "tcp/127.0.0.1:1\n"},
                   {"NK_LOG", "=,ros1_relay==debug"}},
       .ship = "gale",
       .then = Then::Torpedo,
       .status = 0},
      {.name = "lost coordinator link",
       .set_env = {{"wind_name", "gust"}},
       .ship = "gust",
       .then = Then::Silence,
       .status = 1,
       .error = "Error: Wind(\"gust\") lost its coordinator link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Child> master;
    std::uint16_t port = 0;
    if (c.master == Master::OnFreePort) {
      master.emplace(start_master());
      port = port_;
    } else if (c.master == Master::OnDefaultPort) {
      master.emplace(start_master(11311));
    }
    std::optional<Coordinator> coordinator;
    if (c.coordinator) coordinator.emplace(home_);
    Child relay = start_relay(port, {.unset_env = c.unset_env, .set_env = c.set_env});
    if (!c.ship.empty()) {
      ASSERT_TRUE(coordinator->expect("registered " + c.ship + " Wind Reliable"));
      ASSERT_TRUE(coordinator->expect("heartbeat " + c.ship));
      coordinator->command(c.then == Then::Torpedo ? "torpedo " + c.ship : "silent");
    }
    EXPECT_EQ(relay.wait_exit(30s), c.status);
    const auto err = lines_of(relay.err());
    std::vector<std::string> errors;
    for (const auto& l : err) {
      if (l.starts_with("Error")) errors.push_back(l);
    }
    if (c.error.empty()) {
      EXPECT_EQ(errors, std::vector<std::string>{}) << relay.err();
    } else {
      ASSERT_EQ(errors.size(), 1u) << relay.err();
      EXPECT_TRUE(errors[0].starts_with(c.error)) << errors[0];
    }
    if (c.status == 0 && c.ship.empty()) {
      EXPECT_EQ(relay.err(), "") << "a relay with nothing to relay to ends quietly";
    }
    std::filesystem::remove(home_ / "control");
  }
}

TEST_F(Relay, SubscriberWaitingBeforehandReceivesEveryMessage) {
  if (!nk_testing::in_private_network(std::chrono::seconds(200))) return;
  use_ros_env();
  Child master = start_master();
  Child listener = start_listener();
  Coordinator coordinator(home_);
  Child relay = start_relay(port_, {.set_env = {{"wind_name", "breeze"}, {"NK_LOG", "info,ros1_relay=debug"}}});
  ASSERT_TRUE(coordinator.expect("registered breeze Wind Reliable"));

  const std::vector<nk_net::BagMsg> first = {cloud(3, -7, "caméra_ñ"), bag("/clock", r2::rosgraph_msgs::Clock{}),
                                             imu(-1, 999999999),
                                             bag("/raw", nk_net::SensorTypeMapped::Any{.bytes = {1, 2, 3}}), odom()};
  const std::vector<nk_net::BagMsg> second = {cloud(64 * 1024, 2, "lidar"), imu(6, 1), odom(), cloud(0, 1, "")};
  int n = 0;
  for (const auto* batch : {&first, &second}) {
    const auto file = home_ / fmt::format("wind{}", n++);
    ASSERT_TRUE(nk_examples::coordinator::write_wind_file(file, *batch).ok());
    coordinator.command("wind breeze " + file.string());
    ASSERT_TRUE(coordinator.expect(fmt::format("wind breeze {}", batch->size())));
  }

  const auto want = wanted_lines({&first, &second});
  const auto got = read_listener(listener, count_lines(want), 60s);
  ASSERT_EQ(got.missing, "") << relay.err();
  EXPECT_EQ(got.definitions, (std::map<std::string, std::string>{{"/imu", "ok"}, {"/odom", "ok"}, {"/points", "ok"}}));
  EXPECT_EQ(got.by_topic, want);

  coordinator.command("torpedo breeze");
  EXPECT_EQ(relay.wait_exit(30s), 0) << relay.err();
  const auto err = lines_of(relay.err());
  EXPECT_EQ(count_of(err, "[ERROR] ros1_relay: Synthetic ROS2 /clock messages are not supported by ROS1 wind."), 1u)
      << relay.err();
  EXPECT_EQ(count_of(err,
                     "[ERROR] ros1_relay: Any-Types are not supported for ROS1 due to different message "
                     "encodings."),
            1u);
  // roscpp_node notes the subscribers it waits for after each advertisement.
  for (const char* topic : {"/points", "/imu", "/odom"}) {
    SCOPED_TRACE(topic);
    const auto advertised = std::count_if(err.begin(), err.end(), [&](const std::string& l) {
      return l.starts_with("[DEBUG] ros1_relay: ") &&
             l.ends_with(fmt::format("listed subscribers of {} connected", topic));
    });
    EXPECT_EQ(advertised, 1);
  }
  EXPECT_EQ(count_of(err, "[INFO] ros1_relay: Wind initialized with ship Wind(\"breeze\")"), 1u);
}

// A subscriber that stays connected but stops reading holds the publishing loop up (nothing is
// dropped for it); a torpedo must still end the relay.
TEST_F(Relay, ATorpedoEndsARelayHeldUpByAStoppedSubscriber) {
  if (!nk_testing::in_private_network(std::chrono::seconds(200))) return;
  use_ros_env();
  Child master = start_master();
  Child listener = start_listener();
  Coordinator coordinator(home_);
  Child relay = start_relay(port_, {.set_env = {{"wind_name", "lull"}}});
  ASSERT_TRUE(coordinator.expect("registered lull Wind Reliable"));
  const auto blow = [&](const std::string& name, const std::vector<nk_net::BagMsg>& batch) {
    const auto file = home_ / name;
    ASSERT_TRUE(nk_examples::coordinator::write_wind_file(file, batch).ok());
    coordinator.command("wind lull " + file.string());
    ASSERT_TRUE(coordinator.expect(fmt::format("wind lull {}", batch.size())));
  };

  blow("first", {cloud(3, 1, "lidar")});  // connects the listener
  ASSERT_TRUE(listener.expect_line("/points ", 30s));
  ::kill(listener.pid(), SIGSTOP);
  std::vector<nk_net::BagMsg> clouds;
  for (int i = 0; i < 40; ++i) clouds.push_back(cloud(64 * 1024, i, "lidar"));
  blow("clouds", clouds);

  coordinator.command("torpedo lull");
  EXPECT_EQ(relay.wait_exit(30s), 0) << relay.err();
}

}  // namespace
}  // namespace nk_wind::ros1::testing
