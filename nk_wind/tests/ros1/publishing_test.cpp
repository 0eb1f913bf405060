// The publishing logic against a fake client library that records what it is asked to do and,
// like roscpp, refuses a second type on a topic when told to.
#include <nk_wind/ros1/publishing.hpp>

#include <nk_testing/log_capture.hpp>

#include <gtest/gtest.h>

#include <map>
#include <utility>

namespace nk_wind::ros1::testing {
namespace {

using nk_net::BagMsg;
namespace r2 = ros2_types;

struct FakeSettings {
  bool subscribers = true;
  bool one_type_per_topic = false;  // roscpp's rule within one node
  bool publish_fails = false;
};

class FakeNode : public Ros1Node {
 public:
  explicit FakeNode(FakeSettings s) : settings_(s) {}

  nk::Result<std::unique_ptr<Ros1Publisher>> advertise(std::string_view topic, const Ros1Type& type) override {
    events.push_back(fmt::format("advertise {} {}", topic, type.name));
    auto [it, fresh] = types_.emplace(std::string(topic), type.name);
    if (!fresh && settings_.one_type_per_topic && it->second != type.name) {
      return nk::err("topic {} is already advertised as {}", topic, it->second);
    }
    return std::unique_ptr<Ros1Publisher>(std::make_unique<Pub>(*this, std::string(topic)));
  }

  std::vector<std::string> events;

 private:
  class Pub : public Ros1Publisher {
   public:
    Pub(FakeNode& node, std::string topic) : node_(node), topic_(std::move(topic)) {}
    bool has_subscribers() const override { return node_.settings_.subscribers; }
    nk::Result<void> publish(const Frame& frame) override {
      node_.events.push_back(fmt::format("publish {} {} bytes", topic_, frame.size));
      if (node_.settings_.publish_fails) return nk::err("connection reset");
      return nk::ok();
    }

   private:
    FakeNode& node_;
    std::string topic_;
  };

  FakeSettings settings_;
  std::map<std::string, std::string_view> types_;
};

BagMsg bag(std::string topic, nk_net::SensorTypeMapped data) {
  BagMsg m;
  m.topic = std::move(topic);
  m.msg_type = "ignored";
  m.data = std::move(data);
  return m;
}

BagMsg cloud(std::string topic) {
  r2::sensor_msgs::PointCloud2 c;
  c.header.frame_id = "lidar";
  c.data = {1, 2, 3};
  return bag(std::move(topic), c);
}
BagMsg imu(std::string topic, std::uint32_t nanosec = 0) {
  r2::sensor_msgs::Imu i;
  i.header.stamp.nanosec = nanosec;
  return bag(std::move(topic), i);
}
BagMsg odom(std::string topic) { return bag(std::move(topic), r2::nav_msgs::Odometry{}); }
BagMsg clock() { return bag("/clock", r2::rosgraph_msgs::Clock{}); }
BagMsg any() { return bag("/raw", nk_net::SensorTypeMapped::Any{{1, 2}}); }

// Frame sizes of the messages above: cloud 4 + 16 + 5 ("lidar") + 26 + 3 data bytes; imu 4 + 312;
// odometry 4 + 700.
constexpr std::string_view kCloudPublished = "publish /points 54 bytes";

TEST(Publishing, Batches) {
  const std::string kClockLine = "ERROR ros1_relay: Synthetic ROS2 /clock messages are not supported by ROS1 wind.";
  const std::string kAnyLine =
      "ERROR ros1_relay: Any-Types are not supported for ROS1 due to different message encodings.";
  struct Case {
    std::string name;
    FakeSettings settings;
    std::vector<std::vector<BagMsg>> batches;
    std::vector<std::string> events;
    std::vector<std::string> lines;
    std::string error;  // of the last batch; empty when every batch succeeds
  };
  const Case cases[] = {
      {.name = "clock_then_cloud",
       .batches = {{clock(), cloud("/points")}},
       .events = {"advertise /points sensor_msgs/PointCloud2", std::string(kCloudPublished)},
       .lines = {kClockLine, "DEBUG ros1_relay: published cloud"}},
      {.name = "raw_payload_skipped",
       .batches = {{any(), odom("/odom")}},
       .events = {"advertise /odom nav_msgs/Odometry", "publish /odom 704 bytes"},
       .lines = {kAnyLine, "DEBUG ros1_relay: published odom"}},
      {.name = "advertised_once_per_topic_and_type",
       .batches = {{cloud("/points")}, {cloud("/points"), imu("/imu")}, {imu("/imu")}},
       .events = {"advertise /points sensor_msgs/PointCloud2", std::string(kCloudPublished),
                  std::string(kCloudPublished), "advertise /imu sensor_msgs/Imu", "publish /imu 316 bytes",
                  "publish /imu 316 bytes"},
       .lines = {"DEBUG ros1_relay: published cloud", "DEBUG ros1_relay: published cloud"}},
      {.name = "two_types_on_one_topic",
       .batches = {{cloud("/mixed"), odom("/mixed"), cloud("/mixed")}},
       .events = {"advertise /mixed sensor_msgs/PointCloud2", "publish /mixed 54 bytes",
                  "advertise /mixed nav_msgs/Odometry", "publish /mixed 704 bytes", "publish /mixed 54 bytes"},
       .lines = {"DEBUG ros1_relay: published cloud", "DEBUG ros1_relay: published odom",
                 "DEBUG ros1_relay: published cloud"}},
      {.name = "second_type_refused_ends_the_batch",
       .settings = {.one_type_per_topic = true},
       .batches = {{cloud("/mixed"), odom("/mixed"), cloud("/other")}},
       .events = {"advertise /mixed sensor_msgs/PointCloud2", "publish /mixed 54 bytes",
                  "advertise /mixed nav_msgs/Odometry"},
       .lines = {"DEBUG ros1_relay: published cloud"},
       .error = "topic /mixed is already advertised as sensor_msgs/PointCloud2"},
      {.name = "unencodable_message_skipped_after_advertising",
       .batches = {{imu("/imu", 0x80000000u), imu("/imu", 999999999)}},
       .events = {"advertise /imu sensor_msgs/Imu", "publish /imu 316 bytes"},
       .lines = {"ERROR ros1_relay: Skipped a sensor_msgs/Imu on /imu: out of range integral type conversion "
                 "attempted"}},
      {.name = "no_subscriber_nothing_sent",
       .settings = {.subscribers = false},
       .batches = {{cloud("/points"), odom("/odom"), imu("/imu")}},
       .events = {"advertise /points sensor_msgs/PointCloud2", "advertise /odom nav_msgs/Odometry",
                  "advertise /imu sensor_msgs/Imu"},
       .lines = {"DEBUG ros1_relay: published cloud", "DEBUG ros1_relay: published odom"}},
      {.name = "publish_failure_ends_the_batch",
       .settings = {.publish_fails = true},
       .batches = {{cloud("/points"), cloud("/points")}},
       .events = {"advertise /points sensor_msgs/PointCloud2", std::string(kCloudPublished)},
       .error = "connection reset"},
      {.name = "empty_batch", .batches = {{}}},
  };
  auto& capture = nk_testing::LogCapture::install({"ros1_relay"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture.take_text();
    FakeNode node(c.settings);
    Publishing publishing(node);
    nk::Result<void> last;
    for (const auto& batch : c.batches) last = publishing.publish_batch(batch);
    EXPECT_EQ(node.events, c.events);
    EXPECT_EQ(capture.take_text(), c.lines);
    EXPECT_EQ(last.ok() ? std::string() : last.error().message, c.error);
  }
}

}  // namespace
}  // namespace nk_wind::ros1::testing
