// ros1_relay end to end: 1 MiB point clouds blown by the example coordinator, relayed and received
// by a roscpp subscriber in another process, against a plain roscpp publisher of the same frames;
// then the relay's memory over 100,000 small messages.
//
// Everything runs inside one private network namespace (rosmaster, the coordinator's router and the
// relay listen on every interface there). The driver re-runs itself inside it; the same binary also
// serves as the subscriber (--subscribe) and the plain publisher (--publish).
#include <nk_net/bag_msg.hpp>
#include <nk_testing/child.hpp>
#include <nk_testing/netns.hpp>
#include <nk_wind/ros1/master.hpp>
#include <nk_wind/ros1/publishing.hpp>
#include <nk_wind/ros1/roscpp_node.hpp>

#include <fmt/format.h>
#include <ros/init.h>
#include <ros/node_handle.h>
#include <ros/serialization.h>
#include <ros/subscribe_options.h>

#include "wind_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nk_testing::Child;

constexpr std::size_t kCloudBytes = 1 << 20;
constexpr int kClouds = 200;
constexpr int kCloudsPerBatch = 10;
constexpr int kSmallMessages = 100000;
constexpr int kSmallPerBatch = 1000;

// Any message, kept as its byte count: a subscriber with the "*" md5sum takes every type.
struct RawFrame {
  std::uint32_t size = 0;
};

}  // namespace

namespace ros::message_traits {
template <>
struct MD5Sum<RawFrame> {
  static const char* value() { return "*"; }
  static const char* value(const RawFrame&) { return "*"; }
};
template <>
struct DataType<RawFrame> {
  static const char* value() { return "*"; }
  static const char* value(const RawFrame&) { return "*"; }
};
template <>
struct Definition<RawFrame> {
  static const char* value() { return ""; }
  static const char* value(const RawFrame&) { return ""; }
};
}  // namespace ros::message_traits

namespace ros::serialization {
template <>
struct Serializer<RawFrame> {
  template <typename Stream>
  static void read(Stream& stream, RawFrame& m) {
    m.size = stream.getLength();
    stream.advance(stream.getLength());
  }
  template <typename Stream>
  static void write(Stream&, const RawFrame&) {}
  static std::uint32_t serializedLength(const RawFrame& m) { return m.size; }
};
}  // namespace ros::serialization

namespace {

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

// --subscribe TOPIC N: counts messages; prints "got COUNT BYTES SECONDS" (first to last message)
// after N messages or 5 s without one.
int subscribe(const std::string& topic, int want) {
  ros::init(ros::M_string{}, "nerok_bench_sub", ros::init_options::NoSigintHandler);
  ros::NodeHandle nh;
  std::atomic<int> count{0};
  std::atomic<std::uint64_t> bytes{0};
  std::optional<Clock::time_point> first;
  Clock::time_point last;
  std::mutex mu;
  auto sub = nh.subscribe<RawFrame>(topic, 1000, [&](const boost::shared_ptr<const RawFrame>& m) {
    std::lock_guard lock(mu);
    if (!first) first = Clock::now();
    last = Clock::now();
    bytes += m->size;
    ++count;
  });
  ros::AsyncSpinner spinner(1);
  spinner.start();
  std::puts("ready");
  std::fflush(stdout);
  int seen = -1;
  auto idle_since = Clock::now();
  while (count < want) {
    std::this_thread::sleep_for(20ms);
    if (count != seen) {
      seen = count;
      idle_since = Clock::now();
    } else if (count > 0 && Clock::now() - idle_since > 5s) {
      break;
    }
  }
  std::lock_guard lock(mu);
  const double s = first ? std::chrono::duration<double>(last - *first).count() : 0;
  std::printf("got %d %llu %.6f\n", count.load(), static_cast<unsigned long long>(bytes.load()), s);
  std::fflush(stdout);
  spinner.stop();
  return 0;
}

// --publish MASTER N: the same clouds through a plain roscpp node, as fast as publish returns.
int publish(const std::string& master, int n) {
  auto start = nk_wind::ros1::create_roscpp_node(master, "nerok_bench_pub");
  if (!start || !std::holds_alternative<std::unique_ptr<nk_wind::ros1::Ros1Node>>(*start)) return 1;
  auto& node = std::get<std::unique_ptr<nk_wind::ros1::Ros1Node>>(*start);
  {
    nk_wind::ros1::Publishing publishing(*node);
    std::vector<nk_net::BagMsg> batch;
    for (int i = 0; i < n; ++i) {
      if (!publishing.publish_batch({cloud(static_cast<std::uint32_t>(i))}).ok()) return 1;
    }
    std::this_thread::sleep_for(3s);  // lets the last frames leave before the node goes
  }
  node.reset();
  return 0;
}

long rss_kib(pid_t pid, const char* field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(std::string_view(field).size()));
  }
  return -1;
}

// User and system CPU seconds the process has used.
double cpu_seconds(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));  // after the command name
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Got {
  int count = 0;
  double mib_per_s = 0;
};

Got result_of(Child& subscriber) {
  auto line = subscriber.expect_line("got ", 300s);
  Got g;
  if (!line) return g;
  unsigned long long bytes = 0;
  double seconds = 0;
  std::sscanf(line->c_str(), "got %d %llu %lf", &g.count, &bytes, &seconds);
  if (seconds > 0) g.mib_per_s = static_cast<double>(bytes) / (1 << 20) / seconds;
  return g;
}

int inside(const std::string& self) {
  const auto home = std::filesystem::temp_directory_path() / fmt::format("nk_relay_bench_{}", ::getpid());
  std::filesystem::create_directories(home);
  const std::string master_uri = "http://127.0.0.1:11311";
  nk_testing::ChildOptions ros{.unset_env = {"ROS_HOSTNAME", "NEROK_*", "NK_LOG*"},
                               .set_env = {{"ROS_MASTER_URI", master_uri},
                                           {"ROS_IP", "127.0.0.1"},
                                           {"ROS_HOME", home.string()},
                                           {"ROS_LOG_DIR", home.string()},
                                           {"NK_LOG", "warn"}}};
  Child master({"/usr/bin/python3", "/usr/bin/rosmaster", "--core", "-p", "11311"}, ros);
  const auto up = Clock::now() + 20s;
  while (!nk_wind::ros1::master_answers({.host = "127.0.0.1", .port = 11311}, 500ms)) {
    if (Clock::now() > up) return 1;
    std::this_thread::sleep_for(100ms);
  }

  // Plain roscpp publisher.
  Got plain;
  {
    Child sub({self, "--subscribe", "/points", std::to_string(kClouds)}, ros);
    sub.expect_line("ready", 30s);
    Child pub({self, "--publish", master_uri, std::to_string(kClouds)}, ros);
    plain = result_of(sub);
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

  Got relayed;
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
    relayed = result_of(sub);
    relay_cpu = cpu_seconds(relay.pid()) - relay_cpu0;
    coordinator_cpu = cpu_seconds(coordinator.pid()) - coordinator_cpu0;
  }

  // Memory of the relay over many small messages.
  long rss_before = rss_kib(relay.pid(), "VmRSS:");
  Got small_got;
  {
    std::vector<nk_net::BagMsg> batch;
    for (int i = 0; i < kSmallPerBatch; ++i) batch.push_back(small(static_cast<std::uint32_t>(i)));
    const auto file = home / "small";
    if (!nk_examples::coordinator::write_wind_file(file, batch)) return 1;
    Child sub({self, "--subscribe", "/imu", std::to_string(kSmallMessages)}, ros);
    sub.expect_line("ready", 30s);
    std::this_thread::sleep_for(1s);
    for (int i = 0; i < kSmallMessages / kSmallPerBatch; ++i) command("wind bench " + file.string());
    small_got = result_of(sub);
  }
  const long rss_after = rss_kib(relay.pid(), "VmRSS:");
  const long rss_peak = rss_kib(relay.pid(), "VmHWM:");
  command("torpedo bench");
  relay.wait_exit(30s);
  std::filesystem::remove_all(home);

  fmt::print("1 MiB clouds, {} sent\n", kClouds);
  fmt::print("  plain roscpp publisher : {:4d} received, {:8.1f} MiB/s\n", plain.count, plain.mib_per_s);
  fmt::print("  ros1_relay             : {:4d} received, {:8.1f} MiB/s  ({:.2f}x)\n", relayed.count, relayed.mib_per_s,
             plain.mib_per_s > 0 ? relayed.mib_per_s / plain.mib_per_s : 0.0);
  fmt::print("  CPU while relaying the clouds: relay {:.2f} s, coordinator {:.2f} s\n", relay_cpu, coordinator_cpu);
  fmt::print("{} small messages through the relay: {} received; relay RSS {} KiB before, {} KiB after, peak {} KiB\n",
             kSmallMessages, small_got.count, rss_before, rss_after, rss_peak);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--subscribe") return subscribe(args[1], std::stoi(args[2]));
  if (args.size() == 3 && args[0] == "--publish") return publish(args[1], std::stoi(args[2]));
  const std::string self = nk_testing::self_exe();
  if (args.size() == 1 && args[0] == "--inside") return inside(self);
  const auto& support = nk_testing::private_network_support();
  if (!support.available) {
    fmt::print(stderr, "relay_bench needs a private network namespace: {}\n", support.refusal);
    return 1;
  }
  Child driver(nk_testing::in_fresh_private_network({self, "--inside"}));
  driver.read_to_end(900s);
  std::fputs(driver.out().c_str(), stdout);
  return driver.wait_exit(10s) == 0 ? 0 : 1;
}
