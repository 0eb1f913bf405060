// ROS1 encoding costs: a point cloud frame (one sizing pass, one allocation, one copy of the point
// data) against a plain memcpy of the same data, and the small fixed-size Imu and Odometry frames.
//
//   wind_bench --benchmark_filter='Cloud|Memcpy'
#include <nk_wind/ros1/encode.hpp>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace nk_wind::ros1;
namespace r2 = ros2_types;

r2::sensor_msgs::PointCloud2 cloud(std::int64_t bytes) {
  r2::sensor_msgs::PointCloud2 c;
  c.header.frame_id = "lidar";
  c.fields = {{.name = "x", .offset = 0, .datatype = r2::sensor_msgs::PointField::FLOAT32, .count = 1},
              {.name = "y", .offset = 4, .datatype = r2::sensor_msgs::PointField::FLOAT32, .count = 1},
              {.name = "z", .offset = 8, .datatype = r2::sensor_msgs::PointField::FLOAT32, .count = 1},
              {.name = "intensity", .offset = 12, .datatype = r2::sensor_msgs::PointField::FLOAT32, .count = 1}};
  c.point_step = 16;
  c.height = 1;
  c.width = static_cast<std::uint32_t>(bytes / 16);
  c.row_step = c.width * 16;
  c.data.assign(static_cast<std::size_t>(bytes), 0x5A);
  return c;
}

void EncodeCloud(benchmark::State& state) {
  const auto c = cloud(state.range(0));
  const Header h = *to_ros1_header(c.header);
  for (auto _ : state) {
    auto frame = encode_frame(h, c);
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(EncodeCloud)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20);

// The floor: a fresh allocation and one copy of the point data.
void MemcpyCloud(benchmark::State& state) {
  const std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[data.size()]);
    std::memcpy(out.get(), data.data(), data.size());
    benchmark::DoNotOptimize(out.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(MemcpyCloud)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20);

void EncodeImu(benchmark::State& state) {
  r2::sensor_msgs::Imu m;
  m.header.frame_id = "imu_link";
  for (auto _ : state) {
    auto h = to_ros1_header(m.header);
    auto frame = encode_frame(*h, m);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(EncodeImu);

void EncodeOdometry(benchmark::State& state) {
  r2::nav_msgs::Odometry m;
  m.header.frame_id = "odom";
  m.child_frame_id = "base_link";
  for (auto _ : state) {
    auto h = to_ros1_header(m.header);
    auto frame = encode_frame(*h, m);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(EncodeOdometry);

}  // namespace

BENCHMARK_MAIN();
