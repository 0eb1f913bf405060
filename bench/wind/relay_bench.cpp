// ros1_relay end to end: 1 MiB point clouds blown by the example coordinator, relayed and received
// by a roscpp subscriber in another process, timed from the coordinator's first wind command to the
// last frame received, on the relay's first use of a topic and in steady state (topic advertised
// and subscribed). Beside it, in alternation over several rounds, the two baselines whose slower
// one bounds the relay: a plain roscpp publisher of the same frames that loses nothing (its queue
// holds them all), and one process putting the same bytes to another on the bare messaging layer
// (nk_zenoh_bench's put shape); each baseline runs at least as long as the relay's measurement of
// its round. And the example coordinator's own cap: the same wind blown to a bare Wind ship (the
// ship's reception without ROS). Then the relay's memory: at rest fresh and after the rounds, its
// peak for one 50 MiB cloud, and over 100,000 small messages.
//
// Everything runs inside one private network namespace (rosmaster, the coordinator's router and the
// relay listen on every interface there). The driver re-runs itself inside it; the same binary also
// serves as the subscriber (--subscribe), the plain publisher (--publish) and the bare Wind ship
// (--wind-sink). `relay_bench [ROUNDS]` (default 5).
#include <nk_bench/private_run.hpp>
#include <nk_bench/proc.hpp>
#include <nk_bench/ros1.hpp>
#include <nk_net/bag_msg.hpp>
#include <nk_sea/ship/ship.hpp>
#include <nk_testing/child.hpp>
#include <nk_wind/ros1/encode.hpp>
#include <nk_wind/ros1/publishing.hpp>
#include <nk_wind/ros1/relay.hpp>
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

#include <algorithm>
#include <chrono>
#include <cmath>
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
constexpr int kClouds = 400;  // per relay measurement
constexpr int kDefaultRounds = 5;
constexpr int kDistinctFrames = 16;  // the plain publisher cycles through these
constexpr int kCloudsPerBatch = 10;
constexpr std::size_t kBigCloudBytes = 50u << 20;
constexpr int kSmallMessages = 100000;
constexpr int kSmallPerBatch = 1000;

nk_net::BagMsg cloud(std::uint32_t seq, const std::string& topic = "/points") {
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
  m.topic = topic;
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
// that nothing is lost, encoded beforehand as the relay encodes them (kDistinctFrames of them, in
// turn, so that a long run does not hold gigabytes) and handed to roscpp as roscpp's own publish of
// a serialised message does. Prints "start NS" (steady clock) just before the first.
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
    for (int i = 0; i < std::min(n, kDistinctFrames); ++i) {
      const auto m = cloud(static_cast<std::uint32_t>(i));
      const auto& c = std::get<ros2_types::sensor_msgs::PointCloud2>(m.data.value);
      auto frame = nk_wind::ros1::encode_frame(*nk_wind::ros1::to_ros1_header(c.header), c);
      if (!frame) return 1;
      frames.push_back(std::move(*frame));
    }
    std::printf("start %lld\n", nk_bench::ros1::steady_ns());
    std::fflush(stdout);
    for (int i = 0; i < n; ++i) {
      const auto* frame = &frames[static_cast<std::size_t>(i) % frames.size()];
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

// --wind-sink NAME STEP: a bare Wind ship (the relay's settings, no ROS) that takes wind and counts
// its messages, printing "ready" once registered and "reached N NS" at every multiple of STEP.
// Runs until stopped.
int wind_sink(const std::string& name, long step) {
  auto runtime = nk::async::Runtime::create();
  if (!runtime) return 1;
  auto status = (*runtime)->block_on([](std::string name, long step) -> nk::async::Task<int> {
    auto started = co_await nk_sea::ship::NetworkShipImpl::init(
        nk_sea::ShipKind::Wind(name), nk_wind::ros1::relay_node_options(), nk_wind::ros1::kRelayQos, 0);
    if (!started) {
      std::fprintf(stderr, "wind sink: %s\n", started.error().message.c_str());
      co_return 1;
    }
    auto ship = std::make_shared<nk_sea::ship::NetworkShipImpl>(std::move(started).value());
    nk_sea::ship::NetworkShipImpl::spawn_heartbeat(ship).detach();
    std::printf("ready\n");
    std::fflush(stdout);
    long count = 0;
    for (;;) {
      auto batch = co_await ship->wait_for_wind();
      if (!batch) co_return 1;
      for (std::size_t i = 0; i < batch->size(); ++i) {
        if (++count % step == 0) {
          std::printf("reached %ld %lld\n", count, nk_bench::ros1::steady_ns());
          std::fflush(stdout);
        }
      }
    }
  }(name, step));
  return status.ok() ? *status : 1;
}

// One measurement: what it sent, what arrived, and in how long, end to end.
struct Run {
  long sent = 0;
  long received = 0;
  double seconds = 0;
  double mib_per_s() const {
    return seconds > 0 && received == sent ? double(sent) * kCloudBytes / (1 << 20) / seconds : 0;
  }
};

// Median and range of one figure over the rounds.
struct Spread {
  double median = 0, low = 0, high = 0;
};
Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {.median = median, .low = v.front(), .high = v.back()};
}

// The steady-clock time of the "reached N" line, within `limit`.
std::optional<long long> reached(Child& sub, long n, std::chrono::milliseconds limit) {
  auto line = sub.expect_line(fmt::format("reached {} ", n), limit);
  if (!line) return std::nullopt;
  return std::stoll(line->substr(line->rfind(' ') + 1));
}

constexpr int kPutPort = 7511;

Run zenoh_put(const std::string& zenoh_bench, long n) {
  Child measurer(
      {zenoh_bench, "measurer", std::to_string(kPutPort), "put", std::to_string(kCloudBytes), std::to_string(n)});
  auto line = measurer.expect_line("put ", 300s);
  Run r{.sent = n};
  if (!line) return r;
  // The responder reports once every put has arrived: the measurer's line means all of them.
  unsigned long long size = 0, count = 0;
  if (std::sscanf(line->c_str(), "put %llu %llu %lf", &size, &count, &r.seconds) == 3) r.received = long(count);
  return r;
}

Run plain_roscpp(const std::string& self, const nk_testing::ChildOptions& ros, long n) {
  Child sub({self, "--subscribe", "/points", std::to_string(n), std::to_string(n)}, ros);
  sub.expect_line("ready", 30s);
  Child pub({self, "--publish", std::to_string(n)}, ros);
  Run r{.sent = n};
  auto start = pub.expect_line("start ", 30s);
  auto end = reached(sub, n, 300s);
  if (start && end) r.seconds = double(*end - std::stoll(start->substr(6))) / 1e9;
  r.received = nk_bench::ros1::result_of(sub, 30s).value_or(nk_bench::ros1::Got{}).count;
  pub.stop();
  return r;
}

// Runs a baseline with more clouds until it takes at least `at_least` seconds (or gives up after
// a few tries, or when a run loses frames); the last run counts.
template <class F>
Run long_enough(F run_with, double at_least) {
  long n = kClouds;
  Run r;
  for (int attempt = 0; attempt < 4; ++attempt) {
    r = run_with(n);
    if (r.received != r.sent || r.seconds <= 0 || r.seconds >= at_least) break;
    n = static_cast<long>(std::ceil(double(n) * at_least / r.seconds * 1.25));
  }
  return r;
}

int inside(const std::string& self, int rounds) {
  const auto home = std::filesystem::temp_directory_path() / fmt::format("nk_relay_bench_{}", ::getpid());
  std::filesystem::create_directories(home);
  const nk_testing::ChildOptions ros = nk_bench::ros1::ros_options(home);
  Child master = nk_bench::ros1::start_master(ros);
  Child responder({NK_ZENOH_BENCH, "responder", std::to_string(kPutPort)});
  if (!responder.expect_line("READY", 30s)) return 1;

  const auto fifo = home / "control";
  ::mkfifo(fifo.c_str(), 0600);
  Child coordinator({NK_COORDINATOR_PROGRAM, "--control", fifo.string()}, ros);
  coordinator.expect_line("ready default domain 0", 30s);
  nk_testing::ChildOptions relay_env = ros;
  relay_env.set_env.emplace_back("wind_name", "bench");
  relay_env.stderr_to = nk_testing::StderrTo::File;  // shown when the relay ends badly
  Child relay({NK_ROS1_RELAY}, relay_env);
  coordinator.expect_line("registered bench Wind Reliable", 30s);
  Child sink({self, "--wind-sink", "sink", std::to_string(kClouds)}, ros);
  coordinator.expect_line("registered sink Wind Reliable", 30s);
  sink.expect_line("ready", 30s);
  const auto command = [&](const std::string& line) { std::ofstream(fifo) << line << "\n"; };
  const auto at_rest = [&] {
    std::this_thread::sleep_for(1s);  // the relay hands memory back once no batch has come for a moment
    return nk_bench::status_kib(relay.pid(), "VmRSS");
  };
  // Every round's wind file, written before the first round: the coordinator keeps a file it has
  // read once it has not changed for a moment, as a user's recorded files do not.
  for (int round = 0; round < rounds; ++round) {
    std::vector<nk_net::BagMsg> batch;
    for (int i = 0; i < kCloudsPerBatch; ++i) {
      batch.push_back(cloud(static_cast<std::uint32_t>(i), fmt::format("/points{}", round)));
    }
    if (!nk_examples::coordinator::write_wind_file(home / fmt::format("clouds{}", round), batch)) return 1;
  }
  std::this_thread::sleep_for(2s);
  const long fresh_rss = at_rest();

  struct Round {
    Run first, steady, blower, put, plain;
  };
  std::vector<Round> results;
  long sink_count = 0;
  for (int round = 0; round < rounds; ++round) {
    Round r;
    // The relay: first use of this round's topic (advertised now; the subscriber is waiting), then
    // steady state on it.
    const std::string topic = fmt::format("/points{}", round);
    const auto file = home / fmt::format("clouds{}", round);
    {
      Child sub({self, "--subscribe", topic, std::to_string(2 * kClouds), std::to_string(kClouds)}, ros);
      sub.expect_line("ready", 30s);
      for (Run* run : {&r.first, &r.steady}) {
        run->sent = kClouds;
        const long long start = nk_bench::ros1::steady_ns();
        for (int i = 0; i < kClouds / kCloudsPerBatch; ++i) command("wind bench " + file.string());
        const long target = run == &r.first ? kClouds : 2 * kClouds;
        if (auto end = reached(sub, target, 120s)) {
          run->seconds = double(*end - start) / 1e9;
          run->received = kClouds;
        }
      }
      const auto got = nk_bench::ros1::result_of(sub, 30s).value_or(nk_bench::ros1::Got{});
      if (r.first.received == 0) r.first.received = std::min<long>(got.count, kClouds);
      if (r.steady.received == 0) r.steady.received = std::max<long>(got.count - kClouds, 0);
    }
    // The coordinator's own cap: the same wind to a bare Wind ship.
    {
      r.blower.sent = kClouds;
      const long long start = nk_bench::ros1::steady_ns();
      for (int i = 0; i < kClouds / kCloudsPerBatch; ++i) command("wind sink " + file.string());
      sink_count += kClouds;
      if (auto end = reached(sink, sink_count, 120s)) {
        r.blower.seconds = double(*end - start) / 1e9;
        r.blower.received = kClouds;
      }
    }
    const double relay_time = std::max(r.first.seconds, r.steady.seconds);
    r.put = long_enough([&](long n) { return zenoh_put(NK_ZENOH_BENCH, n); }, relay_time);
    r.plain = long_enough([&](long n) { return plain_roscpp(self, ros, n); }, relay_time);
    results.push_back(r);
  }
  const long after_rounds_rss = at_rest();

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
  const long after_big_rss = at_rest();

  // Memory of the relay over many small messages, both readings taken at rest.
  const long rss_before = after_big_rss;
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

  // Per round: the bound is the slower baseline of that round.
  std::vector<double> first, steady, blower, put, plain, bound, first_ratio, steady_ratio;
  long sent[5] = {}, received[5] = {};
  for (const Round& r : results) {
    const double b = std::min(r.put.mib_per_s(), r.plain.mib_per_s());
    first.push_back(r.first.mib_per_s());
    steady.push_back(r.steady.mib_per_s());
    blower.push_back(r.blower.mib_per_s());
    put.push_back(r.put.mib_per_s());
    plain.push_back(r.plain.mib_per_s());
    bound.push_back(b);
    first_ratio.push_back(b > 0 ? r.first.mib_per_s() / b : 0);
    steady_ratio.push_back(b > 0 ? r.steady.mib_per_s() / b : 0);
    const Run* runs[5] = {&r.put, &r.plain, &r.steady, &r.first, &r.blower};
    for (int i = 0; i < 5; ++i) {
      sent[i] += runs[i]->sent;
      received[i] += runs[i]->received;
    }
  }
  const char* names[5] = {"bare messaging layer (zenoh put)", "plain roscpp publisher, nothing lost",
                          "ros1_relay, steady state", "ros1_relay, first use of a topic",
                          "coordinator -> bare Wind ship (cap)"};
  const std::vector<double>* figures[5] = {&put, &plain, &steady, &first, &blower};
  fmt::print(
      "1 MiB point clouds end to end (first command or publish to last frame received), {} rounds in\n"
      "alternation; the relay {} clouds per measurement, each baseline at least as long; a run that lost\n"
      "frames is rated 0.\n",
      rounds, kClouds);
  fmt::print("  per round (MiB/s): put / plain roscpp / relay steady / relay first / coordinator cap\n");
  for (std::size_t i = 0; i < results.size(); ++i) {
    const Round& r = results[i];
    fmt::print(
        "    round {}: {:7.1f} ({} in {:.3f} s) / {:7.1f} ({} in {:.3f} s) / {:7.1f} ({:.3f} s) / {:7.1f} ({:.3f} s) / "
        "{:7.1f}\n",
        i + 1, r.put.mib_per_s(), r.put.sent, r.put.seconds, r.plain.mib_per_s(), r.plain.sent, r.plain.seconds,
        r.steady.mib_per_s(), r.steady.seconds, r.first.mib_per_s(), r.first.seconds, r.blower.mib_per_s());
  }
  for (int i = 0; i < 5; ++i) {
    const Spread s = spread(*figures[i]);
    fmt::print("  {:<38} sent {:5d}, received {:5d}; median {:7.1f} MiB/s, range {:.1f}-{:.1f}\n", names[i], sent[i],
               received[i], s.median, s.low, s.high);
  }
  const Spread b = spread(bound), sr = spread(steady_ratio), fr = spread(first_ratio), cap = spread(blower);
  fmt::print("  relay bound (slower baseline of each round): median {:.1f} MiB/s, range {:.1f}-{:.1f}\n", b.median,
             b.low, b.high);
  fmt::print("  relay steady state / bound: median {:.2f}x, range {:.2f}-{:.2f}x (goal: at least 0.80x)\n", sr.median,
             sr.low, sr.high);
  fmt::print("  relay first use / bound:    median {:.2f}x, range {:.2f}-{:.2f}x (goal: at least 0.60x)\n", fr.median,
             fr.low, fr.high);
  std::vector<double> of_cap;
  for (const Round& r : results)
    of_cap.push_back(r.blower.mib_per_s() > 0 ? r.steady.mib_per_s() / r.blower.mib_per_s() : 0);
  const Spread oc = spread(of_cap);
  fmt::print("  relay steady state / the coordinator's own cap: median {:.2f}x, range {:.2f}-{:.2f}x\n", oc.median,
             oc.low, oc.high);
  if (cap.median < b.median) {
    fmt::print(
        "  the coordinator's own cap ({:.1f} MiB/s) is below the bound: the ratios to the bound measure the\n"
        "  coordinator, not the relay, as far as the relay keeps up with the cap\n",
        cap.median);
  }
  const double big_mib = double(kBigCloudBytes) / (1 << 20);
  const double above = double(big_peak - big_idle) / 1024;
  fmt::print(
      "one {:.0f} MiB cloud: {} of 1 received; relay RSS {} KiB at rest, peak {} KiB: {:.1f} MiB above idle, "
      "{:.2f}x the batch (goal: at most 2.5x)\n",
      big_mib, big_received, big_idle, big_peak, above, above / big_mib);
  fmt::print(
      "relay RSS at rest: fresh {} KiB, after the rounds {} KiB ({:.2f}x), after the 50 MiB cloud {} KiB ({:.2f}x) "
      "(goal: within 2x of fresh)\n",
      fresh_rss, after_rounds_rss, double(after_rounds_rss) / double(fresh_rss), after_big_rss,
      double(after_big_rss) / double(fresh_rss));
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
  if (args.size() == 3 && args[0] == "--wind-sink") return wind_sink(args[1], std::stol(args[2]));
  const std::string self = nk_testing::self_exe();
  if (args.size() == 2 && args[0] == "--inside") return inside(self, std::max(1, std::stoi(args[1])));
  const int rounds = args.size() == 1 ? std::max(1, std::stoi(args[0])) : kDefaultRounds;
  try {
    nk_bench::run_in_private_network({self, "--inside", std::to_string(rounds)}, 1800s);
  } catch (const std::exception& e) {
    fmt::print(stderr, "relay_bench: {}\n", e.what());
    return 1;
  }
  return 0;
}
