#include <nk_wind/ros1/wind_batches.hpp>

#include <nk_async/nk_async.hpp>

#include <gtest/gtest.h>

#include "fake_node.hpp"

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
  tx = {};
  auto result = (*rt)->block_on(publish_wind_batches(std::move(rx), publishing));
  return {.events = node.events, .error = result.ok() ? "" : result.error().message};
}

TEST(WindBatches, PublishedInOrderUntilTheChannelCloses) {
  const auto r = run({}, {{cloud("/points"), imu("/imu")}, {}, {odom("/odom"), cloud("/points")}});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.events, (std::vector<std::string>{"advertise /points sensor_msgs/PointCloud2", "publish /points 54 bytes",
                                                "advertise /imu sensor_msgs/Imu", "publish /imu 316 bytes",
                                                "advertise /odom nav_msgs/Odometry", "publish /odom 704 bytes",
                                                "publish /points 54 bytes"}));
}

TEST(WindBatches, FirstErrorEndsTheLoop) {
  const auto r = run({.publish_fails = true}, {{cloud("/points"), cloud("/points")}, {odom("/odom")}});
  EXPECT_EQ(r.error, "connection reset");
  EXPECT_EQ(r.events,
            (std::vector<std::string>{"advertise /points sensor_msgs/PointCloud2", "publish /points 54 bytes"}));
}

}  // namespace
}  // namespace nk_wind::ros1::testing
