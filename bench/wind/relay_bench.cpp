// ros1_relay end to end: 1 MiB point clouds blown by the example coordinator, relayed and received
// by a roscpp subscriber in another process, timed from the coordinator's first wind command to the
// last frame received, on the relay's first use of its topic and in steady state (topic advertised
// and subscribed). In the same run, the two baselines whose slower one bounds the relay: a plain
// roscpp publisher of the same frames that loses nothing (its queue holds them all),
// and one process putting the same bytes to another on the bare messaging layer (nk_zenoh_bench's
// put shape). Then the relay's peak memory for one 50 MiB cloud, and its memory over 100,000 small
// messages.
//
// Everything runs inside one private network namespace (rosmaster, the coordinator's router and the
// relay listen on every interface there). The driver re-runs itself inside it; the same binary also
// serves as the subscriber (--subscribe) and the plain publisher (--publish).
#include <nk_bench/private_run.hpp>
#include <nk_bench/proc.hpp>
#include <nk_bench/ros1.hpp>
#include <nk_net/bag_msg.hpp>
#include <nk_testing/child.hpp>
#include <nk_wind/ros1/encode.hpp>
#include <nk_wind/ros1/publishing.hpp>
#include <nk_wind/ros1/roscpp_node.hpp>
#include <nk_wind/ros1/types.hpp>

#include <fmt/format.h>
#include <ros/advertise_options.h>
#include <ros/init.h>
#include <ros/node_handle.h>
#include <ros/publisher.h>
#include <ros/serialized_message.h>
#include <ros/topic_manager.h>

#include "wind_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nk_bench::cpu_seconds;
using nk_testing::Child;

constexpr std::size_t kCloudBytes = 1 << 20;
constexpr int kClouds = 200;
constexpr int kCloudsPerBatch = 10;
constexpr std::size_t kBigCloudBytes = 50u << 20;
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

nk_net::BagMsg big_cloud() {
  auto m = cloud(0);
  auto& c = std::get<ros2_types::sensor_msgs::PointCloud2>(m.data.value);
  c.width = kBigCloudBytes / 16;
  c.row_step = kBigCloudBytes;
  c.data.assign(kBigCloudBytes, 7);
  return m;
}

// --publish N: the same clouds through a plain roscpp publisher whose queue holds all of them, so
// that nothing is lost, encoded beforehand as the relay encodes them and handed to roscpp as
// roscpp's own publish of a serialised message does. Prints "start NS" (steady clock) just before
// the first.
int publish(int n) {
  ros::init(ros::M_string{}, "nerok_bench_pub", ros::init_options::NoSigintHandler);
  {
    ros::NodeHandle nh;
    const auto& type = nk_wind::ros1::ros1_type(nk_wind::ros1::Ros1Kind::PointCloud2);
    ros::AdvertiseOptions ops("/points", static_cast<std::uint32_t>(n), std::string(type.md5sum),
                              std::string(type.name), std::string(type.definition));
    ros::Publisher publisher = nh.advertise(ops);
    const auto connected_by = Clock::now() + 30s;
    while (publisher.getNumSubscribers() == 0) {
      if (Clock::now() > connected_by) return 1;
      std::this_thread::sleep_for(1ms);
    }
    std::vector<nk_wind::ros1::Frame> frames;
    for (int i = 0; i < n; ++i) {
      const auto m = cloud(static_cast<std::uint32_t>(i));
      const auto& c = std::get<ros2_types::sensor_msgs::PointCloud2>(m.data.value);
      auto frame = nk_wind::ros1::encode_frame(*nk_wind::ros1::to_ros1_header(c.header), c);
      if (!frame) return 1;
      frames.push_back(std::move(*frame));
    }
    std::printf("start %lld\n", nk_bench::ros1::steady_ns());
    std::fflush(stdout);
    for (const auto& f : frames) {
      const auto* frame = &f;
      boost::shared_array<std::uint8_t> buffer(const_cast<std::uint8_t*>(frame->buffer.get()),
                                               [keep = frame->buffer](std::uint8_t*) {});
      ros::SerializedMessage message(buffer, frame->size);
      ros::SerializedMessage sent;
      ros::TopicManager::instance()->publish("/points", [&message] { return message; }, sent);
    }
    std::puts("published");
    std::fflush(stdout);
    std::this_thread::sleep_for(10s);  // killed by the driver once everything has arrived
  }
  ros::shutdown();
  return 0;
}

// One side of the comparison: what it sent, what arrived, and in how long, end to end.
struct Run {
  long sent = 0;
  long received = 0;
  double seconds = 0;
  double bytes = 0;
  double mib_per_s() const { return seconds > 0 && received == sent ? bytes / (1 << 20) / seconds : 0; }
};

// The steady-clock time of the subscriber's "reached N" line, within `limit`.
std::optional<long long> reached(Child& sub, long n, std::chrono::milliseconds limit) {
  auto line = sub.expect_line(fmt::format("reached {} ", n), limit);
  if (!line) return std::nullopt;
  return std::stoll(line->substr(line->rfind(' ') + 1));
}

Run zenoh_put(const std::string& zenoh_bench) {
  constexpr int kPort = 7511;
  Child responder({zenoh_bench, "responder", std::to_string(kPort)});
  if (!responder.expect_line("READY", 30s)) return {};
  Child measurer(
      {zenoh_bench, "measurer", std::to_string(kPort), "put", std::to_string(kCloudBytes), std::to_string(kClouds)});
  auto line = measurer.expect_line("put ", 120s);
  Run r{.sent = kClouds, .bytes = double(kCloudBytes) * kClouds};
  if (!line) return r;
  // The responder reports once every put has arrived: the measurer's line means all of them.
  unsigned long long size = 0, count = 0;
  if (std::sscanf(line->c_str(), "put %llu %llu %lf", &size, &count, &r.seconds) == 3) r.received = long(count);
  return r;
}

Run plain_roscpp(const std::string& self, const nk_testing::ChildOptions& ros) {
  Child sub({self, "--subscribe", "/points", std::to_string(kClouds), std::to_string(kClouds)}, ros);
  sub.expect_line("ready", 30s);
  Child pub({self, "--publish", std::to_string(kClouds)}, ros);
  Run r{.sent = kClouds, .bytes = double(kCloudBytes) * kClouds};
  auto start = pub.expect_line("start ", 30s);
  auto end = reached(sub, kClouds, 120s);
  if (start && end) r.seconds = double(*end - std::stoll(start->substr(6))) / 1e9;
  r.received = nk_bench::ros1::result_of(sub, 30s).value_or(nk_bench::ros1::Got{}).count;
  pub.stop();
  return r;
}

int inside(const std::string& self) {
  const auto home = std::filesystem::temp_directory_path() / fmt::format("nk_relay_bench_{}", ::getpid());
  std::filesystem::create_directories(home);
  const nk_testing::ChildOptions ros = nk_bench::ros1::ros_options(home);
  Child master = nk_bench::ros1::start_master(ros);

  const Run zenoh = zenoh_put(NK_ZENOH_BENCH);
  const Run plain = plain_roscpp(self, ros);

  // The relay, fed by the coordinator.
  const auto fifo = home / "control";
  ::mkfifo(fifo.c_str(), 0600);
  Child coordinator({NK_COORDINATOR_PROGRAM, "--control", fifo.string()}, ros);
  coordinator.expect_line("ready default domain 0", 30s);
  nk_testing::ChildOptions relay_env = ros;
  relay_env.set_env.emplace_back("wind_name", "bench");
  relay_env.stderr_to = nk_testing::StderrTo::File;  // shown when the relay ends badly
  Child relay({NK_ROS1_RELAY}, relay_env);
  coordinator.expect_line("registered bench Wind Reliable", 30s);
  const auto command = [&](const std::string& line) { std::ofstream(fifo) << line << "\n"; };
  const auto at_rest = [&] {
    std::this_thread::sleep_for(1s);  // the relay hands memory back once no batch has come for a moment
    return nk_bench::status_kib(relay.pid(), "VmRSS");
  };

  // First use of /points (the relay advertises it; the subscriber is waiting), then steady state.
  Run first{.sent = kClouds, .bytes = double(kCloudBytes) * kClouds};
  Run steady = first;
  double relay_cpu = 0, coordinator_cpu = 0;
  {
    std::vector<nk_net::BagMsg> batch;
    for (int i = 0; i < kCloudsPerBatch; ++i) batch.push_back(cloud(static_cast<std::uint32_t>(i)));
    const auto file = home / "clouds";
    if (!nk_examples::coordinator::write_wind_file(file, batch)) return 1;
    Child sub({self, "--subscribe", "/points", std::to_string(2 * kClouds), std::to_string(kClouds)}, ros);
    sub.expect_line("ready", 30s);
    const double relay_cpu0 = cpu_seconds(relay.pid()), coordinator_cpu0 = cpu_seconds(coordinator.pid());
    for (Run* run : {&first, &steady}) {
      const long long start = nk_bench::ros1::steady_ns();
      for (int i = 0; i < kClouds / kCloudsPerBatch; ++i) command("wind bench " + file.string());
      const long target = run == &first ? kClouds : 2 * kClouds;
      if (auto end = reached(sub, target, 120s)) {
        run->seconds = double(*end - start) / 1e9;
        run->received = kClouds;
      }
    }
    const auto got = nk_bench::ros1::result_of(sub, 30s).value_or(nk_bench::ros1::Got{});
    if (first.received == 0) first.received = std::min<long>(got.count, kClouds);
    if (steady.received == 0) steady.received = std::max<long>(got.count - kClouds, 0);
    relay_cpu = cpu_seconds(relay.pid()) - relay_cpu0;
    coordinator_cpu = cpu_seconds(coordinator.pid()) - coordinator_cpu0;
  }

  // One 50 MiB cloud: the relay's peak resident memory above its idle level (peak reset first).
  long big_idle = 0, big_peak = 0;
  long big_received = 0;
  {
    const auto file = home / "big";
    if (!nk_examples::coordinator::write_wind_file(file, {big_cloud()})) return 1;
    Child sub({self, "--subscribe", "/points", "1"}, ros);
    sub.expect_line("ready", 30s);
    big_idle = at_rest();
    std::ofstream(fmt::format("/proc/{}/clear_refs", relay.pid())) << "5";  // resets VmHWM
    command("wind bench " + file.string());
    big_received = nk_bench::ros1::result_of(sub, 120s).value_or(nk_bench::ros1::Got{}).count;
    big_peak = nk_bench::status_kib(relay.pid(), "VmHWM");
  }

  // Memory of the relay over many small messages, both readings taken at rest.
  const long rss_before = at_rest();
  nk_bench::ros1::Got small_got;
  {
    std::vector<nk_net::BagMsg> batch;
    for (int i = 0; i < kSmallPerBatch; ++i) batch.push_back(small(static_cast<std::uint32_t>(i)));
    const auto file = home / "small";
    if (!nk_examples::coordinator::write_wind_file(file, batch)) return 1;
    Child sub({self, "--subscribe", "/imu", std::to_string(kSmallMessages)}, ros);
    sub.expect_line("ready", 30s);
    std::this_thread::sleep_for(1s);
    for (int i = 0; i < kSmallMessages / kSmallPerBatch; ++i) command("wind bench " + file.string());
    small_got = nk_bench::ros1::result_of(sub, 300s).value_or(nk_bench::ros1::Got{});
  }
  const long rss_after = at_rest();
  command("torpedo bench");
  const int relay_status = relay.wait_exit(30s);
  std::filesystem::remove_all(home);

  const double bound = std::min(zenoh.mib_per_s(), plain.mib_per_s());
  const auto ratio = [&](const Run& r) { return bound > 0 ? r.mib_per_s() / bound : 0.0; };
  const auto row = [](const char* name, const Run& r) {
    fmt::print("  {:<40} sent {:4d}, received {:4d}, {:7.3f} s, {:8.1f} MiB/s\n", name, r.sent, r.received, r.seconds,
               r.mib_per_s());
  };
  fmt::print(
      "1 MiB point clouds, {} per run, end to end (first command or publish to last frame received;\n"
      "a run that lost frames is rated 0):\n",
      kClouds);
  row("bare messaging layer (zenoh put)", zenoh);
  row("plain roscpp publisher, nothing lost", plain);
  fmt::print("  relay bound (slower of the two)          {:8.1f} MiB/s\n", bound);
  row("ros1_relay, steady state", steady);
  fmt::print("    {:.2f}x the bound (goal: at least 0.80x)\n", ratio(steady));
  row("ros1_relay, first use of the topic", first);
  fmt::print("    {:.2f}x the bound\n", ratio(first));
  fmt::print("  CPU while relaying both runs: relay {:.2f} s, coordinator {:.2f} s\n", relay_cpu, coordinator_cpu);
  // The example coordinator reads, decodes and archives each batch on one thread: its CPU per MiB
  // caps what any ship can be blown.
  if (coordinator_cpu > 0) {
    fmt::print("    the coordinator's CPU alone caps the wind at {:.1f} MiB/s\n",
               2.0 * kClouds * kCloudBytes / (1 << 20) / coordinator_cpu);
  }
  const double big_mib = double(kBigCloudBytes) / (1 << 20);
  const double above = double(big_peak - big_idle) / 1024;
  fmt::print(
      "one {:.0f} MiB cloud: {} of 1 received; relay RSS {} KiB at rest, peak {} KiB: {:.1f} MiB above idle, "
      "{:.2f}x the batch (goal: at most 2x)\n",
      big_mib, big_received, big_idle, big_peak, above, above / big_mib);
  fmt::print(
      "{} small messages through the relay: {} received; relay RSS at rest {} KiB before, {} KiB after "
      "({:+} KiB; goal: no growth)\n",
      kSmallMessages, small_got.count, rss_before, rss_after, rss_after - rss_before);
  fmt::print("relay exit status after the torpedo: {}\n", relay_status);
  if (relay_status != 0) fmt::print("relay's standard error:\n{}", relay.err());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if ((args.size() == 3 || args.size() == 4) && args[0] == "--subscribe") {
    constexpr bool kProgress = false;
    const long step = args.size() == 4 ? std::stol(args[3]) : 0;
    return nk_bench::ros1::subscribe({args[1]}, std::stol(args[2]), kProgress, step, 10s);
  }
  if (args.size() == 2 && args[0] == "--publish") return publish(std::stoi(args[1]));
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
