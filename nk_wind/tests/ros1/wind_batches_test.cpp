/*
 * Checks the order in which publish_wind_batches advertises and publishes, using a FakeNode's
 * event list and batches queued on an unbounded channel. It also checks when the loop stops. run()
 * queues every batch, closes the channel and blocks until the loop returns. The tests then compare
 * the recorded events, or the first error's text, with what is expected. Each topic is advertised
 * once, before its first publish.
 */
#include <nk_wind/ros1/wind_batches.hpp>

#include <nk_async/nk_async.hpp>

#include <gtest/gtest.h>

#include "fake_node.hpp"

#include <chrono>
#include <thread>

namespace nk_wind::ros1::testing {
namespace {

struct Run {
  std::vector<std::string> events;
  std::string error;  // empty on success
};

// Queues `batches`, drops the sending end and runs the loop to its end.
Run run(FakeSettings settings, std::vector<WindBatch> batches) {
  auto rt = nk::async::Runtime::create(1);
  if (!rt.ok()) throw std::runtime_error(rt.error().message);
  FakeNode node(settings);
  Publishing publishing(node);
  auto [tx, rx] = nk::async::unbounded_channel<WindBatch>();
  for (auto& b : batches) {
    if (!tx.send(std::move(b)).ok()) throw std::runtime_error("send refused");
  }
  // Dropping the only sender closes the channel, so the loop ends once the queued batches are
  // drained; without this, block_on would never return.
  tx = {};
  auto result = (*rt)->block_on(publish_wind_batches(std::move(rx), publishing));
  return {.events = node.events, .error = result.ok() ? "" : result.error().message};
}

TEST(WindBatches, PublishedInOrderUntilTheChannelCloses) {
  // The empty middle batch yields no events and does not end the loop; the second /points message
  // reuses the earlier advertisement.
  const auto r = run({}, {{cloud("/points"), imu("/imu")}, {}, {odom("/odom"), cloud("/points")}});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.events, (std::vector<std::string>{"advertise /points sensor_msgs/PointCloud2", "publish /points 54 bytes",
                                                "advertise /imu sensor_msgs/Imu", "publish /imu 316 bytes",
                                                "advertise /odom nav_msgs/Odometry", "publish /odom 704 bytes",
                                                "publish /points 54 bytes"}));
}

TEST(WindBatches, FirstErrorEndsTheLoop) {
  // The failed publish is still recorded, and nothing after it is tried: neither the second cloud
  // nor the /odom batch.
  const auto r = run({.publish_fails = true}, {{cloud("/points"), cloud("/points")}, {odom("/odom")}});
  EXPECT_EQ(r.error, "connection reset");
  EXPECT_EQ(r.events,
            (std::vector<std::string>{"advertise /points sensor_msgs/PointCloud2", "publish /points 54 bytes"}));
}

// The loop hands freed memory back when no batch has come for a while; batches after such a pause
// are published like any other.
TEST(WindBatches, BatchesAfterAnIdlePauseArePublished) {
  auto rt = nk::async::Runtime::create(1);
  ASSERT_TRUE(rt.ok()) << rt.error().message;
  FakeNode node({});
  Publishing publishing(node);
  auto [tx, rx] = nk::async::unbounded_channel<WindBatch>();
  ASSERT_TRUE(tx.send({imu("/imu")}).ok());
  // The thread owns the sender, so the channel closes only after the late send, once the lambda is
  // destroyed.
  std::thread late([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // longer than the loop's idle wait
    (void)tx.send({odom("/odom")});
  });
  auto result = (*rt)->block_on(publish_wind_batches(std::move(rx), publishing));
  late.join();
  EXPECT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(node.events, (std::vector<std::string>{"advertise /imu sensor_msgs/Imu", "publish /imu 316 bytes",
                                                   "advertise /odom nav_msgs/Odometry", "publish /odom 704 bytes"}));
}

}  // namespace
}  // namespace nk_wind::ros1::testing
