// ROS1 encoding costs: a point cloud frame (one sizing pass, one allocation, one copy of the point
// data) against a plain memcpy of the same data, the whole publishing step of one recorded cloud
// (publisher look-up, header conversion, encoding, hand-over to a client library that keeps
// nothing), and the small fixed-size Imu and Odometry frames. Ends with the ratios of the cloud
// rates to the memcpy rate of the same size.
//
//   wind_bench --benchmark_filter='Cloud|Memcpy'
#include <nk_wind/ros1/encode.hpp>
#include <nk_wind/ros1/publishing.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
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

// A client library that takes each frame and lets it go at once.
class DiscardingNode : public Ros1Node {
 public:
  nk::Result<std::unique_ptr<Ros1Publisher>> advertise(std::string_view, const Ros1Type&) override {
    return std::unique_ptr<Ros1Publisher>(std::make_unique<Publisher>());
  }

 private:
  struct Publisher : Ros1Publisher {
    bool has_subscribers() const override { return true; }
    nk::Result<void> publish(const Frame& frame) override {
      benchmark::DoNotOptimize(frame.buffer.get());
      return nk::ok();
    }
  };
};

void PublishCloud(benchmark::State& state) {
  nk_net::BagMsg msg;
  msg.topic = "/points";
  msg.data = cloud(state.range(0));
  DiscardingNode node;
  Publishing publishing(node);
  for (auto _ : state) {
    if (!publishing.publish_message(msg).ok()) state.SkipWithError("publish failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(PublishCloud)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20);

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

// The console table, then each cloud benchmark's rate against MemcpyCloud's at the same size.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.run_name.args.empty()) continue;
      seconds_[run.run_name.function_name][std::stoll(run.run_name.args)] = run.GetAdjustedRealTime();
    }
  }
  void print_ratios() const {
    const auto floor = seconds_.find("MemcpyCloud");
    if (floor == seconds_.end()) return;
    fmt::print("\nrate against a memcpy of the point data (goal for 1 MiB clouds: at least 0.5x)\n");
    for (const char* name : {"EncodeCloud", "PublishCloud"}) {
      const auto it = seconds_.find(name);
      if (it == seconds_.end()) continue;
      for (const auto& [bytes, t] : it->second) {
        const auto base = floor->second.find(bytes);
        if (base == floor->second.end() || t <= 0) continue;
        fmt::print("  {:<13} {:>9} B: {:.2f}x\n", name, bytes, base->second / t);
      }
    }
  }

 private:
  std::map<std::string, std::map<long long, double>> seconds_;  // function -> bytes -> time per iteration
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
