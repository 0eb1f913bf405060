// The ros1_relay program with a real ROS1 master (rosmaster), the example coordinator and a rospy
// subscriber (listener.py). The coordinator and the relay use the system's default configurations
// (a router on every interface, multicast scouting), so each case runs inside a private network
// namespace with only lo up.
#include <nk_testing/child.hpp>
#include <nk_testing/netns.hpp>
#include <nk_testing/port.hpp>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay_world.hpp"
#include "wind_file.hpp"

namespace nk_wind::ros1::testing {
namespace {

using nk_testing::Child;

class Relay : public RelayWorld {};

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

std::vector<nk_net::BagMsg> clouds(int n, int first_sec, std::size_t points = 16 * 1024) {
  std::vector<nk_net::BagMsg> out;
  for (int i = 0; i < n; ++i) out.push_back(cloud(points, first_sec + i, "lidar"));
  return out;
}

// The ship shuts down while a slow subscriber (20 ms a message) still has most of three
// acknowledged batches of 256 KiB clouds to read, and in one row stops reading for 3 s right at the
// torpedo: every message reaches it before the relay ends (the end waits for a subscriber that
// keeps up until its bound, not only for a slow subscriber's allowance), with status 0 after a
// torpedo and 1 after a lost coordinator link. (A lost link is noticed only some 800 ms after the
// coordinator falls silent, so a pause there would start before the ship's end.)
TEST_F(Relay, EveryAcknowledgedMessageIsDeliveredAtTheEnd) {
  if (!nk_testing::in_private_network(std::chrono::seconds(200))) return;
  use_ros_env();
  struct Case {
    const char* name;
    std::string end;  // coordinator command that ends the ship
    int status;
    std::string error = "";                 // the line on standard error that starts with "Error: "; none when empty
    std::chrono::milliseconds pause = 0ms;  // the subscriber stops reading this long at the end
  };
  const std::string lost_link = "Error: Wind(\"ebb\") lost its coordinator link";
  const Case cases[] = {
      {.name = "torpedo", .end = "torpedo ebb", .status = 0},
      {.name = "lost link", .end = "silent", .status = 1, .error = lost_link},
      {.name = "torpedo, subscriber paused", .end = "torpedo ebb", .status = 0, .pause = 3s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child master = start_master();
    Child listener = start_listener(20ms);
    Coordinator coordinator(home_);
    Child relay = start_relay(port_, {.set_env = {{"wind_name", "ebb"}}});
    ASSERT_TRUE(coordinator.expect("registered ebb Wind Reliable"));
    // Connects the subscriber first: what follows is about the end, not about a new topic.
    ASSERT_NO_FATAL_FAILURE(blow(coordinator, home_ / "hello", "ebb", {cloud(3, -1, "lidar")}));
    ASSERT_TRUE(listener.expect_line("/points ", 30s));
    const auto first = clouds(10, 0), second = clouds(10, 10), third = clouds(10, 20);
    int n = 0;
    ASSERT_TRUE(coordinator.expect("ack ebb"));
    // One after the other: the example coordinator blows each wind command from a task of its own.
    for (const auto* batch : {&first, &second, &third}) {
      ASSERT_NO_FATAL_FAILURE(blow(coordinator, home_ / fmt::format("wind{}", n++), "ebb", *batch));
      ASSERT_TRUE(coordinator.expect("ack ebb")) << n;
    }
    coordinator.command(c.end);
    if (c.pause > 0ms) {
      ::kill(listener.pid(), SIGSTOP);
      std::this_thread::sleep_for(c.pause);  // the subscriber is away this long, whatever the relay does
      ::kill(listener.pid(), SIGCONT);
    }

    const auto want = wanted_lines({&first, &second, &third});
    const auto got = read_listener(listener, count_lines(want), 60s);
    EXPECT_EQ(got.missing, "") << relay.err();
    EXPECT_EQ(got.by_topic, want);
    EXPECT_EQ(relay.wait_exit(30s), c.status) << relay.err();
    std::vector<std::string> errors;
    for (const auto& l : lines_of(relay.err())) {
      if (l.starts_with("Error") || l.starts_with("[ERROR] ros1_relay")) errors.push_back(l);
    }
    EXPECT_EQ(errors, c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
    std::filesystem::remove(home_ / "control");
  }
}

// One /points subscriber stops reading (SIGSTOP), or reads at 100 ms a message: after a bounded wait
// it loses its oldest frames, as ROS1 treats a slow subscriber, with a WARN line, while another
// subscriber of /points and of /imu receives everything at its own pace; the relay holds no more
// for the laggard than its queue.
TEST_F(Relay, ALaggingSubscriberHoldsUpNoOtherSubscriber) {
  if (!nk_testing::in_private_network(std::chrono::seconds(200))) return;
  use_ros_env();
  struct Case {
    const char* name;
    std::chrono::milliseconds delay;  // the laggard's time per message
    bool stopped;
  };
  const Case cases[] = {{.name = "stopped", .delay = 0ms, .stopped = true},
                        {.name = "slow", .delay = 100ms, .stopped = false}};
  constexpr int kClouds = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child master = start_master();
    Child steady = start_listener(0ms, "steady", {"/points=sensor_msgs/PointCloud2", "/imu=sensor_msgs/Imu"});
    Child laggard = start_listener(c.delay, "laggard", {"/points=sensor_msgs/PointCloud2"});
    Coordinator coordinator(home_);
    Child relay = start_relay(port_, {.set_env = {{"wind_name", "eddy"}}});
    ASSERT_TRUE(coordinator.expect("registered eddy Wind Reliable"));

    const std::vector<nk_net::BagMsg> hello = {cloud(3, 0, "lidar"), imu(0, 0)};  // connects both
    ASSERT_NO_FATAL_FAILURE(blow(coordinator, home_ / "hello", "eddy", hello));
    ASSERT_TRUE(coordinator.expect("ack eddy"));
    ASSERT_EQ(read_listener(steady, 2, 30s).missing, "");
    ASSERT_EQ(read_listener(laggard, 1, 30s).missing, "");
    if (c.stopped) ::kill(laggard.pid(), SIGSTOP);

    // Twice: 100 clouds of 1 MiB and 100 IMU readings in ten batches.
    long resident_after_first = 0;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      std::vector<std::vector<nk_net::BagMsg>> batches(10);
      std::map<std::string, std::vector<std::string>> want;
      for (int b = 0; b < 10; ++b) {
        for (int i = 0; i < kClouds / 10; ++i) {
          const int sec = 1 + round * kClouds + b * 10 + i;
          batches[b].push_back(cloud(64 * 1024, sec, "lidar"));
          batches[b].push_back(imu(sec, 0));
        }
        ASSERT_NO_FATAL_FAILURE(blow(coordinator, home_ / fmt::format("burst{}_{}", round, b), "eddy", batches[b]));
        // One after the other: the example coordinator blows each wind command from a task of its own.
        ASSERT_TRUE(coordinator.expect("ack eddy")) << b;
        for (const auto& [topic, lines] : wanted_lines({&batches[b]})) {
          want[topic].insert(want[topic].end(), lines.begin(), lines.end());
        }
      }
      const auto got = read_listener(steady, count_lines(want), 120s);
      ASSERT_EQ(got.missing, "") << relay.err();
      EXPECT_EQ(got.by_topic, want);
      if (round == 0 && !c.stopped) {
        // Had publishing waited for the laggard, the steady subscriber could not have finished
        // before the laggard was within its queue and the socket buffers (some twenty clouds) of
        // the end; without waiting it is further behind.
        const auto lagged = read_listener(laggard, kClouds, 0ms);
        EXPECT_LT(count_lines(lagged.by_topic), std::size_t{kClouds} * 6 / 10) << "the steady subscriber waited";
      }
      // What the relay keeps for the laggard is its queue (ten frames and the one being written);
      // a second burst of 100 MiB adds nothing to that. Sanitizers keep freed memory aside.
      if (round == 0) {
        resident_after_first = resident_kib(relay.pid());
      } else if (!NK_WIND_SANITIZED) {
        long now = 0;
        const bool bounded = nk_testing::wait_until(
            [&] { return (now = resident_kib(relay.pid())) - resident_after_first < 8 * 1024; }, 10s);
        EXPECT_TRUE(bounded) << "resident " << resident_after_first << " KiB after the first burst, " << now
                             << " KiB after the second";
      }
    }
    const auto err = lines_of(relay.err());
    const auto warnings = std::count_if(err.begin(), err.end(), [](const std::string& l) {
      return l.starts_with(
          "[WARN] ros1_relay: Subscriber /laggard of /points held publishing up for 1000ms; its "
          "oldest messages are dropped until it catches up");
    });
    // One episode for a subscriber that never reads again; one per burst at most for a slow one.
    if (c.stopped) {
      EXPECT_EQ(warnings, 1) << relay.err();
    } else {
      EXPECT_GE(warnings, 1) << relay.err();
      EXPECT_LE(warnings, 2) << relay.err();
    }

    if (c.stopped) ::kill(laggard.pid(), SIGCONT);
    coordinator.command("torpedo eddy");
    EXPECT_EQ(relay.wait_exit(30s), 0) << relay.err();
    std::filesystem::remove(home_ / "control");
  }
}

// The master lists, for each of several new topics, a subscriber that never connects: a node that
// was killed without unregistering (not waited for at all, since nothing listens at its address),
// or one that is stopped (waited for until the bound). Either way the odometry behind them, on a
// topic with a live subscriber, is published before any of those waits has ended, however many
// messages each of those topics holds; what the stopped one missed is counted in one WARN line per
// topic.
TEST_F(Relay, DeadListedSubscribersHoldUpNoOtherTopic) {
  if (!nk_testing::in_private_network(std::chrono::seconds(200))) return;
  use_ros_env();
  struct Case {
    const char* name;
    bool killed;  // else stopped (SIGSTOP)
    int topics;
    int messages;  // per topic
  };
  const Case cases[] = {
      {.name = "killed, 20 topics x 1", .killed = true, .topics = 20, .messages = 1},
      {.name = "stopped, 10 topics x 10", .killed = false, .topics = 10, .messages = 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child master = start_master();
    std::vector<std::string> dead_topics;
    for (int i = 0; i < c.topics; ++i) dead_topics.push_back(fmt::format("/dead_{}=sensor_msgs/Imu", i));
    Child ghost = start_listener(0ms, "ghost", dead_topics);
    if (c.killed) {
      ghost.stop();  // SIGKILL: it does not unregister
    } else {
      ::kill(ghost.pid(), SIGSTOP);
    }
    Child listener = start_listener(0ms, "live", {"/odom=nav_msgs/Odometry"});
    Coordinator coordinator(home_);
    Child relay = start_relay(port_, {.set_env = {{"wind_name", "calm"}, {"NK_LOG", "info,ros1_relay=debug"}}});
    ASSERT_TRUE(coordinator.expect("registered calm Wind Reliable"));

    std::vector<nk_net::BagMsg> batch;
    for (int m = 0; m < c.messages; ++m) {
      for (int i = 0; i < c.topics; ++i) batch.push_back(bag(fmt::format("/dead_{}", i), imu(m, 0).data));
    }
    batch.push_back(odom());
    ASSERT_NO_FATAL_FAILURE(blow(coordinator, home_ / "wind", "calm", batch));
    const std::vector<nk_net::BagMsg> live = {odom()};
    const auto want = wanted_lines({&live});
    const auto got = read_listener(listener, 1, 60s);
    EXPECT_EQ(got.by_topic, want) << relay.err();

    coordinator.command("torpedo calm");
    EXPECT_EQ(relay.wait_exit(30s), 0) << relay.err();
    const auto err = lines_of(relay.err());
    const auto starting = [&](auto from, const std::string& prefix) {
      return std::count_if(from, err.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    };
    const auto published = std::find(err.begin(), err.end(), "[DEBUG] ros1_relay: published odom");
    ASSERT_NE(published, err.end()) << relay.err();
    if (c.killed) {
      EXPECT_EQ(starting(err.begin(), "[DEBUG] ros1_relay: Listed subscriber /ghost refuses connections"), 1)
          << relay.err();
      EXPECT_EQ(starting(err.begin(), "[DEBUG] ros1_relay: 0 of 1 listed"), 0) << relay.err();
      EXPECT_EQ(starting(err.begin(), "[WARN] ros1_relay: "), 0) << relay.err();
    } else {
      // Each dead topic's wait ends with a line of its own, after the odometry's.
      const auto first_ended = std::find_if(err.begin(), err.end(), [](const std::string& l) {
        return l.starts_with("[DEBUG] ros1_relay: 0 of 1 listed subscribers of /dead_");
      });
      EXPECT_LT(published - err.begin(), first_ended - err.begin()) << relay.err();
      EXPECT_EQ(starting(first_ended, "[DEBUG] ros1_relay: 0 of 1 listed"), c.topics);
      for (int i = 0; i < c.topics; ++i) {
        EXPECT_EQ(starting(err.begin(), fmt::format("[WARN] ros1_relay: Dropped {} messages of /dead_{} held for its "
                                                    "listed subscribers (0 of 1 connected)",
                                                    c.messages, i)),
                  1)
            << i << "\n"
            << relay.err();
      }
      ::kill(ghost.pid(), SIGCONT);
    }
    std::filesystem::remove(home_ / "control");
  }
}

// With the ROS1 master gone, a topic's advertisement waits inside roscpp for it to come back; the
// ship's end still ends the relay, within its bound.
TEST_F(Relay, ATorpedoEndsTheRelayWhileTheMasterIsDown) {
  if (!nk_testing::in_private_network(std::chrono::seconds(200))) return;
  use_ros_env();
  std::optional<Child> master = start_master();
  Coordinator coordinator(home_);
  Child relay = start_relay(port_, {.set_env = {{"wind_name", "squall"}}});
  ASSERT_TRUE(coordinator.expect("registered squall Wind Reliable"));
  ASSERT_NO_FATAL_FAILURE(blow(coordinator, home_ / "first", "squall", {imu(1, 1)}));
  ASSERT_TRUE(coordinator.expect("ack squall"));
  master.reset();                                                                    // killed
  ASSERT_NO_FATAL_FAILURE(blow(coordinator, home_ / "second", "squall", {odom()}));  // a new topic
  ASSERT_TRUE(coordinator.expect("ack squall"));
  coordinator.command("torpedo squall");
  EXPECT_EQ(relay.wait_exit(60s), 1) << relay.err();
  std::vector<std::string> errors;
  for (const auto& l : lines_of(relay.err())) {
    if (l.starts_with("Error")) errors.push_back(l);
  }
  // The advertisement of /odom, or of /imu when the master went before that one was through.
  ASSERT_EQ(errors.size(), 1u) << relay.err();
  EXPECT_TRUE(errors[0].starts_with("Error: Could not advertise /") &&
              errors[0].ends_with(": the ROS1 node is shut down"))
      << errors[0];
}

// Topic names that roscpp refuses and a message ROS1 cannot carry cost those messages only: one
// ERROR line per topic and reason, a count of the skipped messages at the end, no "published" line
// for them, and every other message arrives.
TEST_F(Relay, RefusedTopicsAndUncarriableMessagesAreSkipped) {
  if (!nk_testing::in_private_network(std::chrono::seconds(200))) return;
  use_ros_env();
  Child master = start_master();
  Child listener = start_listener();
  Coordinator coordinator(home_);
  Child relay = start_relay(port_, {.set_env = {{"wind_name", "zephyr"}, {"NK_LOG", "info,ros1_relay=debug"}}});
  ASSERT_TRUE(coordinator.expect("registered zephyr Wind Reliable"));

  auto late_stamp = cloud(3, 5, "lidar");
  std::get<r2::sensor_msgs::PointCloud2>(late_stamp.data.value).header.stamp.nanosec = 0x80000000u;
  const std::vector<nk_net::BagMsg> first = {bag("bad topic", imu(1, 1).data), bag("/caméra", cloud(3, 1, "x").data),
                                             bag("/a~b", odom().data), late_stamp, imu(2, 2)};
  std::vector<nk_net::BagMsg> second = {bag("bad topic", imu(3, 3).data), cloud(3, 4, "lidar"), odom()};
  for (int i = 0; i < 50; ++i) second.push_back(bag("/a b", imu(i, 0).data));
  ASSERT_NO_FATAL_FAILURE(blow(coordinator, home_ / "first", "zephyr", first));
  ASSERT_NO_FATAL_FAILURE(blow(coordinator, home_ / "second", "zephyr", second));
  const std::vector<nk_net::BagMsg> carried = {imu(2, 2), cloud(3, 4, "lidar"), odom()};
  const auto want = wanted_lines({&carried});
  const auto got = read_listener(listener, count_lines(want), 60s);
  EXPECT_EQ(got.missing, "") << relay.err();
  EXPECT_EQ(got.by_topic, want);

  coordinator.command("torpedo zephyr");
  EXPECT_EQ(relay.wait_exit(30s), 0) << relay.err();
  const auto err = lines_of(relay.err());
  const auto errors_on = [&](const std::string& prefix) {
    return std::count_if(err.begin(), err.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  EXPECT_EQ(errors_on("[ERROR] ros1_relay: Skipped a sensor_msgs/Imu on bad topic: "), 1) << relay.err();
  EXPECT_EQ(errors_on("[ERROR] ros1_relay: Skipped a sensor_msgs/Imu on /a b: "), 1) << relay.err();
  EXPECT_EQ(errors_on("[WARN] ros1_relay: Skipped 50 messages of type sensor_msgs/Imu on /a b in all: "), 1);
  EXPECT_EQ(errors_on("[WARN] ros1_relay: Skipped 2 messages of type sensor_msgs/Imu on bad topic in all: "), 1);
  EXPECT_EQ(errors_on("[ERROR] ros1_relay: Skipped "), 5) << relay.err();
  EXPECT_EQ(errors_on("[ERROR] ros1_relay: Skipped a sensor_msgs/PointCloud2 on /caméra: "), 1);
  EXPECT_EQ(errors_on("[ERROR] ros1_relay: Skipped a nav_msgs/Odometry on /a~b: "), 1);
  EXPECT_EQ(errors_on("[ERROR] ros1_relay: Skipped a sensor_msgs/PointCloud2 on /points: out of range integral type "
                      "conversion attempted"),
            1);
  EXPECT_EQ(count_of(err, "[DEBUG] ros1_relay: published cloud"), 1u);
  EXPECT_EQ(count_of(err, "[DEBUG] ros1_relay: published odom"), 1u);
}

// A subscriber that stays connected but stops reading: once the ship is torpedoed the relay waits
// no longer than its bound for it, then says how many messages it did not deliver.
TEST_F(Relay, ATorpedoEndsARelayHeldUpByAStoppedSubscriber) {
  if (!nk_testing::in_private_network(std::chrono::seconds(200))) return;
  use_ros_env();
  Child master = start_master();
  Child listener = start_listener();
  Coordinator coordinator(home_);
  Child relay = start_relay(port_, {.set_env = {{"wind_name", "lull"}}});
  ASSERT_TRUE(coordinator.expect("registered lull Wind Reliable"));

  ASSERT_NO_FATAL_FAILURE(blow(coordinator, home_ / "first", "lull", {cloud(3, 1, "lidar")}));  // connects
  ASSERT_TRUE(coordinator.expect("ack lull"));
  ASSERT_TRUE(listener.expect_line("/points ", 30s));
  ::kill(listener.pid(), SIGSTOP);
  ASSERT_NO_FATAL_FAILURE(blow(coordinator, home_ / "clouds", "lull", clouds(40, 0, 64 * 1024)));
  ASSERT_TRUE(coordinator.expect("ack lull"));

  coordinator.command("torpedo lull");
  EXPECT_EQ(relay.wait_exit(30s), 1) << relay.err();
  std::vector<std::string> errors;
  for (const auto& l : lines_of(relay.err())) {
    if (l.starts_with("Error")) errors.push_back(l);
  }
  ASSERT_EQ(errors.size(), 1u) << relay.err();
  // What the end did not deliver: what was still queued for the stopped subscriber (its queue and
  // the frame being written) when the bound expired.
  EXPECT_TRUE(errors[0].starts_with("Error: ") &&
              errors[0].find(" acknowledged messages did not reach their subscribers: ") != std::string::npos &&
              errors[0].ends_with(" still undelivered to /nerok_listener when the 10s bound expired"))
      << errors[0];
}

}  // namespace
}  // namespace nk_wind::ros1::testing
