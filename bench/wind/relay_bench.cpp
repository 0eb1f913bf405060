// ros1_relay end to end: 1 MiB point clouds blown by the example coordinator, relayed and received
// by a roscpp subscriber in another process, against a plain roscpp publisher of the same frames;
// then the relay's memory over 100,000 small messages.
//
// Everything runs inside one private network namespace (rosmaster, the coordinator's router and the
// relay listen on every interface there). The driver re-runs itself inside it; the same binary also
// serves as the subscriber (--subscribe) and the plain publisher (--publish).
#include <nk_bench/private_run.hpp>
#include <nk_bench/proc.hpp>
#include <nk_bench/ros1.hpp>
#include <nk_net/bag_msg.hpp>
#include <nk_testing/child.hpp>
#include <nk_wind/ros1/publishing.hpp>
#include <nk_wind/ros1/roscpp_node.hpp>

#include <fmt/format.h>

#include "wind_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nk_bench::cpu_seconds;
using nk_bench::ros1::Got;
using nk_testing::Child;

constexpr std::size_t kCloudBytes = 1 << 20;
constexpr int kClouds = 200;
constexpr int kCloudsPerBatch = 10;
constexpr int kSmallMessages = 100000;
constexpr int kSmallPerBatch = 1000;

nk_net::BagMsg cloud(std::uint32_t seq) {
  ros2_types::sensor_msgs::PointCloud2 c;
  c.header.stamp = {.sec = static_cast<std::int32_t>(seq), .nanosec = 0};
  c.header.frame_id = "lidar";
  c.height = 1;
  c.width = kCloudBytes / 16;
  c.fields = {{.name = "x", .offset = 0, .datatype = ros2_types::sensor_msgs::PointField::FLOAT32, .count = 1},
              {.name = "y", .offset = 4, .datatype = ros2_types::sensor_msgs::PointField::FLOAT32, .count = 1},
              {.name = "z", .offset = 8, .datatype = ros2_types::sensor_msgs::PointField::FLOAT32, .count = 1}};
  c.point_step = 16;
  c.row_step = kCloudBytes;
  c.data.assign(kCloudBytes, static_cast<std::uint8_t>(seq));
  nk_net::BagMsg m;
  m.topic = "/points";
  m.data = std::move(c);
  return m;
}

nk_net::BagMsg small(std::uint32_t seq) {
  ros2_types::sensor_msgs::Imu imu;
  imu.header.stamp = {.sec = static_cast<std::int32_t>(seq), .nanosec = 0};
  imu.header.frame_id = "imu";
  nk_net::BagMsg m;
  m.topic = "/imu";
  m.data = std::move(imu);
  return m;
}

// --publish MASTER N: the same clouds through a plain roscpp node, as fast as publish returns:
// publish never waits, so roscpp drops the oldest queued frames of a subscriber that is behind.
int publish(const std::string& master, int n) {
  nk_wind::ros1::NodeOptions plain;
  plain.wait_for_room = false;
  auto start = nk_wind::ros1::create_roscpp_node(master, "nerok_bench_pub", plain);
  if (!start || !std::holds_alternative<std::unique_ptr<nk_wind::ros1::Ros1Node>>(*start)) return 1;
  auto& node = std::get<std::unique_ptr<nk_wind::ros1::Ros1Node>>(*start);
  {
    nk_wind::ros1::Publishing publishing(*node);
    for (int i = 0; i < n; ++i) {
      if (!publishing.publish_batch({cloud(static_cast<std::uint32_t>(i))}).ok()) return 1;
    }
    std::this_thread::sleep_for(3s);  // lets the last frames leave before the node goes
  }
  node.reset();
  return 0;
}

int inside(const std::string& self) {
  const auto home = std::filesystem::temp_directory_path() / fmt::format("nk_relay_bench_{}", ::getpid());
  std::filesystem::create_directories(home);
  const std::string master_uri = nk_bench::ros1::kMasterUri;
  const nk_testing::ChildOptions ros = nk_bench::ros1::ros_options(home);
  Child master = nk_bench::ros1::start_master(ros);

  // Plain roscpp publisher.
  Got plain, relayed, small_got;
  {
    Child sub({self, "--subscribe", "/points", std::to_string(kClouds)}, ros);
    sub.expect_line("ready", 30s);
    Child pub({self, "--publish", master_uri, std::to_string(kClouds)}, ros);
    plain = nk_bench::ros1::result_of(sub, 300s).value_or(Got{});
    pub.wait_exit(30s);
  }

  // The relay, fed by the coordinator.
  const auto fifo = home / "control";
  ::mkfifo(fifo.c_str(), 0600);
  Child coordinator({NK_COORDINATOR_PROGRAM, "--control", fifo.string()}, ros);
  coordinator.expect_line("ready default domain 0", 30s);
  nk_testing::ChildOptions relay_env = ros;
  relay_env.set_env.emplace_back("wind_name", "bench");
  Child relay({NK_ROS1_RELAY}, relay_env);
  coordinator.expect_line("registered bench Wind Reliable", 30s);
  const auto command = [&](const std::string& line) { std::ofstream(fifo) << line << "\n"; };

  double relay_cpu = 0, coordinator_cpu = 0;
  {
    std::vector<nk_net::BagMsg> batch;
    for (int i = 0; i < kCloudsPerBatch; ++i) batch.push_back(cloud(static_cast<std::uint32_t>(i)));
    const auto file = home / "clouds";
    if (!nk_examples::coordinator::write_wind_file(file, batch)) return 1;
    Child sub({self, "--subscribe", "/points", std::to_string(kClouds)}, ros);
    sub.expect_line("ready", 30s);
    std::this_thread::sleep_for(1s);  // the subscription reaches the master before the first advertisement
    const double relay_cpu0 = cpu_seconds(relay.pid()), coordinator_cpu0 = cpu_seconds(coordinator.pid());
    for (int i = 0; i < kClouds / kCloudsPerBatch; ++i) command("wind bench " + file.string());
    relayed = nk_bench::ros1::result_of(sub, 300s).value_or(Got{});
    relay_cpu = cpu_seconds(relay.pid()) - relay_cpu0;
    coordinator_cpu = cpu_seconds(coordinator.pid()) - coordinator_cpu0;
  }

  // Memory of the relay over many small messages, both readings taken at rest: the relay hands the
  // memory of its drained queue back once no batch has come for a moment.
  const auto at_rest = [&] {
    std::this_thread::sleep_for(1s);
    return nk_bench::status_kib(relay.pid(), "VmRSS");
  };
  const long rss_before = at_rest();
  {
    std::vector<nk_net::BagMsg> batch;
    for (int i = 0; i < kSmallPerBatch; ++i) batch.push_back(small(static_cast<std::uint32_t>(i)));
    const auto file = home / "small";
    if (!nk_examples::coordinator::write_wind_file(file, batch)) return 1;
    Child sub({self, "--subscribe", "/imu", std::to_string(kSmallMessages)}, ros);
    sub.expect_line("ready", 30s);
    std::this_thread::sleep_for(1s);
    for (int i = 0; i < kSmallMessages / kSmallPerBatch; ++i) command("wind bench " + file.string());
    small_got = nk_bench::ros1::result_of(sub, 300s).value_or(Got{});
  }
  const long rss_after = at_rest();
  const long rss_peak = nk_bench::status_kib(relay.pid(), "VmHWM");
  command("torpedo bench");
  relay.wait_exit(30s);
  std::filesystem::remove_all(home);

  // Rates are of what arrived, from the first frame to the last; a publisher that drops frames
  // delivers fewer of them in that time, which its count shows.
  fmt::print("1 MiB clouds, {} sent by each\n", kClouds);
  fmt::print("  plain roscpp publisher : {:4d} of {} received, {:8.1f} MiB/s\n", plain.count, kClouds,
             plain.mib_per_s());
  fmt::print("  ros1_relay             : {:4d} of {} received, {:8.1f} MiB/s  ({:.2f}x)\n", relayed.count, kClouds,
             relayed.mib_per_s(), plain.mib_per_s() > 0 ? relayed.mib_per_s() / plain.mib_per_s() : 0.0);
  fmt::print("  CPU while relaying the clouds: relay {:.2f} s, coordinator {:.2f} s\n", relay_cpu, coordinator_cpu);
  fmt::print(
      "{} small messages through the relay: {} received; relay RSS at rest {} KiB before, {} KiB after, peak {} KiB\n",
      kSmallMessages, small_got.count, rss_before, rss_after, rss_peak);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--subscribe") {
    constexpr bool kProgress = false;
    return nk_bench::ros1::subscribe({args[1]}, std::stol(args[2]), kProgress);
  }
  if (args.size() == 3 && args[0] == "--publish") return publish(args[1], std::stoi(args[2]));
  const std::string self = nk_testing::self_exe();
  if (args.size() == 1 && args[0] == "--inside") return inside(self);
  try {
    nk_bench::run_in_private_network({self, "--inside"}, 900s);
  } catch (const std::exception& e) {
    fmt::print(stderr, "relay_bench: {}\n", e.what());
    return 1;
  }
  return 0;
}
