// The roscpp node against a real ROS1 master (Debian's rosmaster) and a rospy subscriber
// (listener.py). roscpp's own server listens on every interface, so each case runs inside a private
// network namespace with only lo up.
#include <nk_wind/ros1/roscpp_node.hpp>

#include <nk_wind/ros1/master.hpp>

#include <nk_testing/child.hpp>
#include <nk_testing/netns.hpp>
#include <nk_testing/port.hpp>
#include <nk_testing/wait.hpp>

#include <ros/init.h>

#include <gtest/gtest.h>

#include "ros_world.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nk_wind::ros1::testing {
namespace {

using namespace std::chrono_literals;
using nk_testing::Child;
namespace r2 = ros2_types;

class RoscppNode : public RosWorld {};

// Counts advertisements per topic and type on their way to roscpp.
class CountingNode : public Ros1Node {
 public:
  explicit CountingNode(Ros1Node& inner) : inner_(inner) {}
  nk::Result<std::unique_ptr<Ros1Publisher>> advertise(std::string_view topic, const Ros1Type& type) override {
    ++counts[fmt::format("{} {}", topic, type.name)];
    return inner_.advertise(topic, type);
  }
  std::map<std::string, int> counts;

 private:
  Ros1Node& inner_;
};

// --- cases ------------------------------------------------------------------------------------

// Refusals that must come before roscpp is touched, since roscpp would abort or wait for ever.
TEST_F(RoscppNode, RefusalsBeforeRoscpp) {
  if (!nk_testing::in_private_network()) return;
  use_ros_env();
  const std::string nobody = fmt::format("http://127.0.0.1:{}", nk_testing::free_port());
  auto bad = create_roscpp_node("127.0.0.1:11311", "n");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is(nk::ErrorKind::Invalid)) << bad.error().message;

  auto unreachable = create_roscpp_node(nobody, "n", {.master_timeout = 300ms});
  ASSERT_TRUE(unreachable.ok()) << unreachable.error().message;
  ASSERT_TRUE(std::holds_alternative<NodeUnavailable>(*unreachable));
  EXPECT_EQ(std::get<NodeUnavailable>(*unreachable), NodeUnavailable::MasterUnreachable);

  ::setenv("ROS_IP", "", 1);
  auto no_host = create_roscpp_node(nobody, "n");
  ::setenv("ROS_IP", "127.0.0.1", 1);
  ASSERT_TRUE(no_host.ok()) << no_host.error().message;
  ASSERT_TRUE(std::holds_alternative<NodeUnavailable>(*no_host));
  EXPECT_EQ(std::get<NodeUnavailable>(*no_host), NodeUnavailable::NoHostAddress);
}

// Names from outside (wind_name, recorded topics) that roscpp refuses are errors, not aborts; a
// refused name leaves the process free to create its node.
TEST_F(RoscppNode, RefusedNamesAreErrors) {
  if (!nk_testing::in_private_network()) return;
  use_ros_env();
  Child master = start_master();
  for (const char* name : {"", "a/b", "bad name", "~private", "1st", "a*b", "a$b", "a\x01"}) {
    SCOPED_TRACE(name);
    auto r = create_roscpp_node(master_uri_, name);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message.starts_with(fmt::format("Could not create the ROS1 node \"{}\": ", name)))
        << r.error().message;
  }
  auto start = create_roscpp_node(master_uri_, "nerok_wind_names");
  ASSERT_TRUE(start.ok()) << start.error().message;
  auto& node = std::get<std::unique_ptr<Ros1Node>>(*start);
  auto again = create_roscpp_node(master_uri_, "second");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "A ROS1 node already exists in this process");

  auto bad_topic = node->advertise("bad topic", ros1_type(Ros1Kind::Imu));
  ASSERT_FALSE(bad_topic.ok());
  EXPECT_TRUE(bad_topic.error().message.starts_with("Could not advertise bad topic as sensor_msgs/Imu: "))
      << bad_topic.error().message;
  auto first = node->advertise("/shared", ros1_type(Ros1Kind::Imu));
  ASSERT_TRUE(first.ok()) << first.error().message;
  auto other_type = node->advertise("/shared", ros1_type(Ros1Kind::Odometry));
  ASSERT_FALSE(other_type.ok());
  EXPECT_EQ(other_type.error().message, "Could not advertise /shared as nav_msgs/Odometry: refused by roscpp");
  node.reset();
}

TEST_F(RoscppNode, SubscriberWaitingBeforehandReceivesEveryMessage) {
  if (!nk_testing::in_private_network()) return;
  use_ros_env();
  Child master = start_master();
  Child listener = start_listener();

  auto start = create_roscpp_node(master_uri_, "nerok_wind_test");
  ASSERT_TRUE(start.ok()) << start.error().message;
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Ros1Node>>(*start));
  auto& node = std::get<std::unique_ptr<Ros1Node>>(*start);
  {
    CountingNode counting(*node);
    Publishing publishing(counting);
    const std::vector<nk_net::BagMsg> first = {
        cloud(3, -7, "caméra_ñ"), bag("/clock", r2::rosgraph_msgs::Clock{}), imu(-1, 999999999), odom(),
        imu(5, 0x80000000u),  // cannot be carried by ROS1: skipped, the batch goes on
    };
    const std::vector<nk_net::BagMsg> second = {cloud(0, 1, ""), cloud(256 * 1024, 2, "lidar"), imu(6, 1), odom()};
    ASSERT_TRUE(publishing.publish_batch(first).ok());
    ASSERT_TRUE(publishing.publish_batch(second).ok());
    // Each new topic holds its messages until the listener has connected to it.
    ASSERT_TRUE(publishing.release_held(true).ok());

    const auto want = wanted_lines({&first, &second});
    const auto got = read_listener(listener, count_lines(want), 30s);
    ASSERT_EQ(got.missing, "");
    EXPECT_EQ(got.by_topic, want);
    EXPECT_EQ(got.definitions,
              (std::map<std::string, std::string>{{"/imu", "ok"}, {"/odom", "ok"}, {"/points", "ok"}}));
    EXPECT_EQ(counting.counts, (std::map<std::string, int>{{"/imu sensor_msgs/Imu", 1},
                                                           {"/odom nav_msgs/Odometry", 1},
                                                           {"/points sensor_msgs/PointCloud2", 1}}));
  }
  node.reset();
}

// 1 MiB point clouds, their stamps counting up from 0 so that the order of arrival shows.
std::vector<nk_net::BagMsg> cloud_burst(int n) {
  std::vector<nk_net::BagMsg> burst;
  for (int i = 0; i < n; ++i) burst.push_back(cloud(64 * 1024, i, "lidar"));
  return burst;
}

// roscpp alone drops the oldest queued frames of a subscriber whose queue of 10 is full; a burst of
// many more to a subscriber that reads slowly must still arrive whole and in order. (The bound
// after which a subscriber counts as behind is set well beyond the burst, which a loaded machine
// may stretch.)
TEST_F(RoscppNode, SlowSubscriberReceivesABurstCompleteAndInOrder) {
  if (!nk_testing::in_private_network()) return;
  use_ros_env();
  Child master = start_master();
  Child listener = start_listener(20ms);
  auto start = create_roscpp_node(master_uri_, "nerok_wind_burst", {.slow_subscriber = 60s});
  ASSERT_TRUE(start.ok()) << start.error().message;
  auto& node = std::get<std::unique_ptr<Ros1Node>>(*start);
  {
    Publishing publishing(*node);
    const auto burst = cloud_burst(40);
    ASSERT_TRUE(publishing.publish_batch(burst).ok());
    // The new topic holds the burst until the listener has connected.
    ASSERT_TRUE(publishing.release_held(true).ok());
    const auto want = wanted_lines({&burst});
    const auto got = read_listener(listener, burst.size(), 30s);
    ASSERT_EQ(got.missing, "");
    EXPECT_EQ(got.by_topic, want);
  }
  node.reset();
}

// A publisher of 40 cloud frames to listeners that stop reading (SIGSTOP): the frames do not fit
// the queue and the socket buffers, so publishing them is held up.
class StalledPublishing {
 public:
  explicit StalledPublishing(Ros1Node& node) {
    auto publisher = node.advertise("/points", ros1_type(Ros1Kind::PointCloud2));
    if (!publisher) throw std::runtime_error(publisher.error().message);
    publisher_ = std::move(publisher).value();
    for (const auto& m : cloud_burst(40)) {
      const auto& c = std::get<r2::sensor_msgs::PointCloud2>(m.data.value);
      frames_.push_back(*encode_frame(*to_ros1_header(c.header), c));
    }
  }
  ~StalledPublishing() {
    if (done_.valid()) done_.wait();
  }

  // Connects `listener`, stops it and starts publishing on a thread of its own; false when the
  // publishing is not held up.
  bool start(const Child& listener) {
    if (!nk_testing::wait_until([&] { return publisher_->has_subscribers(); }, 10s)) return false;
    ::kill(listener.pid(), SIGSTOP);
    done_ = std::async(std::launch::async, [this]() -> nk::Result<void> {
      for (const auto& f : frames_) NK_TRY_VOID(publisher_->publish(f));
      return nk::ok();
    });
    // A pause, not a wait for an event: the publishing must still be waiting after it.
    return done_.wait_for(1s) == std::future_status::timeout;
  }
  // The result of the publishing, once it has ended within `limit`.
  std::optional<nk::Result<void>> ended(std::chrono::milliseconds limit) {
    if (done_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return done_.get();
  }

 private:
  std::unique_ptr<Ros1Publisher> publisher_;
  std::vector<Frame> frames_;
  std::future<nk::Result<void>> done_;
};

// A subscriber that stops reading holds publishing up (here beyond the bound after which it would
// count as behind); the wait ends when that subscriber goes away and once the relay stops waiting.
// The rows share one node and run in order: after a stop nothing waits any more.
TEST_F(RoscppNode, AWaitForRoomEnds) {
  if (!nk_testing::in_private_network()) return;
  use_ros_env();
  Child master = start_master();
  nk::async::CancellationToken stop;
  auto start = create_roscpp_node(master_uri_, "nerok_wind_stalled", {.slow_subscriber = 600s, .stop = stop});
  ASSERT_TRUE(start.ok()) << start.error().message;
  auto& node = std::get<std::unique_ptr<Ros1Node>>(*start);
  {
    StalledPublishing publishing(*node);
    struct Case {
      std::string name;
      std::function<void(Child&)> end;
    };
    const Case cases[] = {
        {.name = "subscriber_killed", .end = [](Child& listener) { listener.stop(); }},
        {.name = "relay_stops_waiting", .end = [&stop](Child&) { stop.cancel(); }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Child listener = start_listener();
      ASSERT_TRUE(publishing.start(listener));
      c.end(listener);
      auto result = publishing.ended(10s);
      ASSERT_TRUE(result.has_value());
      EXPECT_TRUE(result->ok()) << result->error().message;
    }
  }
  node.reset();
}

TEST_F(RoscppNode, AWaitForRoomEndsWhenTheNodeShutsDown) {
  if (!nk_testing::in_private_network()) return;
  use_ros_env();
  Child master = start_master();
  auto start = create_roscpp_node(master_uri_, "nerok_wind_shut_down", {.slow_subscriber = 600s});
  ASSERT_TRUE(start.ok()) << start.error().message;
  auto& node = std::get<std::unique_ptr<Ros1Node>>(*start);
  {
    StalledPublishing publishing(*node);
    Child listener = start_listener();
    ASSERT_TRUE(publishing.start(listener));
    ros::shutdown();
    auto result = publishing.ended(10s);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().message, "Could not publish on /points: the ROS1 node is shut down");
  }
  node.reset();
}

}  // namespace
}  // namespace nk_wind::ros1::testing
