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

// Each case sends its batches in order through one Publishing over a fresh FakeNode. It then
// compares the node's recorded events, the captured ros1_relay lines and the error of the last
// batch.
TEST(Publishing, Batches) {
  const std::string kClockLine = "ERROR ros1_relay: Synthetic ROS2 /clock messages are not supported by ROS1 wind.";
  const std::string kRefusedLine =
      "ERROR ros1_relay: Skipped a nav_msgs/Odometry on /mixed: topic /mixed is already advertised as "
      "sensor_msgs/PointCloud2";
  const std::string kAnyLine =
      "ERROR ros1_relay: Any-Types are not supported for ROS1 due to different message encodings.";
  struct Case {
    std::string name;
    FakeSettings settings;
    std::vector<std::vector<BagMsg>> batches;
    // Each event is recorded as "advertise <topic> <type>" or as "publish <topic> <N> bytes".
    std::vector<std::string> events;
    std::vector<std::string> lines;
    std::string error;  // of the last batch; empty when every batch succeeds
  };
  // Traced from the expectations: a topic and type pair is advertised only once, and each new type
  // on a topic is advertised separately. Imu publishes log no DEBUG line, but cloud and odom
  // publishes do. Undeliverable messages are still advertised first, then skipped with an ERROR
  // line. With no subscribers, advertisements happen and DEBUG lines still appear, but no publish
  // event is recorded. A node that is gone, or a failed publish, ends the batch at once, so
  // nothing after it in the batch is advertised or published.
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
      // A refusal costs that topic's messages only, and is not asked again.
      {.name = "refused_topic_skipped",
       .settings = {.one_type_per_topic = true},
       .batches = {{cloud("/mixed"), odom("/mixed"), cloud("/other")}, {odom("/mixed")}},
       .events = {"advertise /mixed sensor_msgs/PointCloud2", "publish /mixed 54 bytes",
                  "advertise /mixed nav_msgs/Odometry", "advertise /other sensor_msgs/PointCloud2",
                  "publish /other 54 bytes"},
       .lines = {"DEBUG ros1_relay: published cloud", kRefusedLine, "DEBUG ros1_relay: published cloud"}},
      {.name = "node_gone_ends_the_batch",
       .settings = {.node_gone = true},
       .batches = {{cloud("/points"), odom("/odom")}},
       .events = {"advertise /points sensor_msgs/PointCloud2"},
       .error = "the node is shut down"},
      {.name = "skipped_cloud_not_logged_as_published",
       .batches = {{cloud_at("/points", 0x80000000u), cloud_at("/points", 1)}},
       .events = {"advertise /points sensor_msgs/PointCloud2", std::string(kCloudPublished)},
       .lines = {"ERROR ros1_relay: Skipped a sensor_msgs/PointCloud2 on /points: out of range integral type "
                 "conversion attempted",
                 "DEBUG ros1_relay: published cloud"}},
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
  // The capture is installed once; take_text at the top of each case throws away what earlier
  // cases logged.
  auto& capture = nk_testing::LogCapture::install({"ros1_relay"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture.take_text();
    FakeNode node(c.settings);
    Publishing publishing(node);
    nk::Result<void> last;
    // Only the last batch's result is kept, so the errors of earlier batches go unchecked.
    for (const auto& batch : c.batches) last = publishing.publish_batch(batch);
    EXPECT_EQ(node.events, c.events);
    EXPECT_EQ(capture.take_text(), c.lines);
    EXPECT_EQ(last.ok() ? std::string() : last.error().message, c.error);
  }
}

// A new topic whose listed subscribers are still connecting holds its messages back, without
// waiting, while other topics go on; they are published in order once the subscribers have
// connected. A full hold drops its oldest message, and what a listed subscriber missed is counted
// in one WARN line per topic.
TEST(Publishing, NewTopicHeldWhileItsSubscribersConnect) {
  auto& capture = nk_testing::LogCapture::install({"ros1_relay"});
  {
    SCOPED_TRACE("released_once_connected");
    capture.take_text();
    // The fake lists one subscriber for each topic; the argument passed to release_held then says
    // whether the subscribers have connected.
    FakeNode node({.connecting_checks = 5, .listed = 1});
    Publishing publishing(node);
    // Both new topics are advertised, but nothing is published yet: the two clouds and the imu are
    // all held.
    ASSERT_TRUE(publishing.publish_batch({cloud("/points"), cloud("/points"), imu("/imu")}).ok());
    EXPECT_EQ(node.events, (std::vector<std::string>{"advertise /points sensor_msgs/PointCloud2",
                                                     "advertise /imu sensor_msgs/Imu"}));
    EXPECT_TRUE(publishing.holding());
    // With false, nothing is released, and the event count stays at the two advertisements.
    ASSERT_TRUE(publishing.release_held(false).ok());  // still connecting
    EXPECT_EQ(node.events.size(), 2u);
    // With true, the held messages go out in the order they arrived, so the imu comes after both
    // clouds.
    ASSERT_TRUE(publishing.release_held(true).ok());
    EXPECT_FALSE(publishing.holding());
    EXPECT_EQ(node.events, (std::vector<std::string>{"advertise /points sensor_msgs/PointCloud2",
                                                     "advertise /imu sensor_msgs/Imu", std::string(kCloudPublished),
                                                     std::string(kCloudPublished), "publish /imu 316 bytes"}));
    // Only the cloud publishes log a DEBUG line; the imu publish logs none.
    EXPECT_EQ(capture.take_text(),
              (std::vector<std::string>{"DEBUG ros1_relay: published cloud", "DEBUG ros1_relay: published cloud"}));
  }
  {
    SCOPED_TRACE("a_full_hold_drops_its_oldest_without_waiting");
    capture.take_text();
    constexpr std::size_t kFits = 1500;  // more than any count a topic might be bounded by
    FakeNode node({.connecting_checks = static_cast<int>(kFits) + 40, .listed = 1});
    constexpr std::size_t kFrame = 54;  // a cloud_at frame (kCloudPublished)
    // The bound is given in bytes, counting each held frame plus kHeldOverhead. Exactly kFits
    // 54-byte frames fit, so the 1502 clouds below overflow it by two.
    Publishing publishing(node, kFits * (kFrame + kHeldOverhead));
    std::vector<BagMsg> batch;
    // cloud_at gives each cloud its own stamp, so that every message differs from the others.
    for (std::uint32_t i = 0; i < kFits + 2; ++i) batch.push_back(cloud_at("/points", i));
    ASSERT_TRUE(publishing.publish_batch(batch).ok());
    EXPECT_EQ(node.events, std::vector<std::string>{"advertise /points sensor_msgs/PointCloud2"});
    EXPECT_TRUE(publishing.holding());
    ASSERT_TRUE(publishing.release_held(true).ok());
    std::vector<std::string> want{"advertise /points sensor_msgs/PointCloud2"};
    // The two oldest of the 1502 were dropped, which leaves 1500 publishes after the
    // advertisement.
    want.insert(want.end(), kFits, std::string(kCloudPublished));
    EXPECT_EQ(node.events, want);
    const auto lines = capture.take_text();
    // Both drops are counted in a single WARN line, not in one line per message.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "WARN ros1_relay: Dropped 2 messages of /points held for its listed subscribers (1 of 1 "
                         "connected)"),
              1)
        << ::testing::PrintToString(lines);
  }
  {
    SCOPED_TRACE("nobody_connected");
    capture.take_text();
    // No subscriber connects, out of two listed. Releasing with true therefore drops all three
    // held clouds, publishes nothing and reports "0 of 2".
    FakeNode node({.subscribers = false, .connecting_checks = 10, .listed = 2});
    Publishing publishing(node);
    ASSERT_TRUE(publishing.publish_batch({cloud("/points"), cloud("/points"), cloud("/points")}).ok());
    ASSERT_TRUE(publishing.release_held(true).ok());
    EXPECT_EQ(node.events, std::vector<std::string>{"advertise /points sensor_msgs/PointCloud2"});
    const auto lines = capture.take_text();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "WARN ros1_relay: Dropped 3 messages of /points held for its listed subscribers (0 of 2 "
                         "connected)"),
              1)
        << ::testing::PrintToString(lines);
  }
}

// Messages on a refused topic cost one ERROR line per topic, type and reason, and are counted: at
// 100, at each further power of ten, and in all at the end.
TEST(Publishing, SkippedMessagesAreCountedNotEachLogged) {
  auto& capture = nk_testing::LogCapture::install({"ros1_relay"});
  capture.take_text();
  // With one_type_per_topic set, the fake refuses every odom on /mixed once a cloud holds that
  // topic.
  FakeNode node({.one_type_per_topic = true});
  Publishing publishing(node);
  std::vector<BagMsg> batch{cloud("/mixed")};
  for (int i = 0; i < 120; ++i) batch.push_back(odom("/mixed"));
  // A nanosecond value of 0x80000000 cannot be converted, so each of these imus is skipped for
  // that reason.
  for (int i = 0; i < 3; ++i) batch.push_back(imu("/imu", 0x80000000u));
  ASSERT_TRUE(publishing.publish_batch(batch).ok());
  // report_skipped writes the totals marked "in all". Before this call the only count line is the
  // one marked "so far" at 100, because 120 never reaches 1000.
  publishing.report_skipped();
  const std::string reason = "topic /mixed is already advertised as sensor_msgs/PointCloud2";
  // Each topic, type and reason gives one ERROR line at its first skip. The WARN at the hundredth
  // odom comes before the imu's ERROR, since all 120 odoms precede the imus in the batch. The
  // totals come last.
  EXPECT_EQ(
      capture.take_text(),
      (std::vector<std::string>{
          "DEBUG ros1_relay: published cloud", "ERROR ros1_relay: Skipped a nav_msgs/Odometry on /mixed: " + reason,
          "WARN ros1_relay: Skipped 100 messages of type nav_msgs/Odometry on /mixed so far: " + reason,
          "ERROR ros1_relay: Skipped a sensor_msgs/Imu on /imu: out of range integral type conversion attempted",
          "WARN ros1_relay: Skipped 120 messages of type nav_msgs/Odometry on /mixed in all: " + reason,
          "WARN ros1_relay: Skipped 3 messages of type sensor_msgs/Imu on /imu in all: out of range integral "
          "type conversion attempted"}));
}

}  // namespace
}  // namespace nk_wind::ros1::testing
