// The publishing logic against a fake client library (fake_node.hpp).
#include <nk_wind/ros1/publishing.hpp>

#include <nk_testing/log_capture.hpp>

#include <gtest/gtest.h>

#include "fake_node.hpp"

namespace nk_wind::ros1::testing {
namespace {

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
