/*
 * Holds the ROS1 pieces the relay benchmarks share: one environment for every ROS process, a
 * rosmaster that is polled until it answers, and a subscriber body that counts frames of any type
 * without decoding them. The subscriber reports on standard output, with "ready", then "count" or
 * "reached" lines, then a final "got" line. result_of parses that last line in the parent process,
 * so the printf in subscribe and the sscanf in result_of must keep the same format.
 */
#include "nk_bench/ros1.hpp"

#include <nk_wind/ros1/master.hpp>

#include <ros/init.h>
#include <ros/node_handle.h>
#include <ros/serialization.h>
#include <ros/spinner.h>
#include <ros/subscribe_options.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

// Any message, kept as its byte count: a subscriber with the "*" md5sum takes every type.
struct RawFrame {
  // The whole serialised length of one message, set on reading.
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
    // Nothing is decoded: the remaining length is recorded and skipped, so the callback's byte
    // count is each message's size on the wire.
    m.size = stream.getLength();
    stream.advance(stream.getLength());
  }
  template <typename Stream>
  static void write(Stream&, const RawFrame&) {}
  static std::uint32_t serializedLength(const RawFrame& m) { return m.size; }
};
}  // namespace ros::serialization

namespace nk_bench::ros1 {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

nk_testing::ChildOptions ros_options(const std::filesystem::path& home) {
  // ROS_HOSTNAME is removed because it would take precedence over ROS_IP for the address each node
  // advertises.
  return {.unset_env = {"ROS_HOSTNAME", "NEROK_*", "NK_LOG*", "RUST_LOG"},
          .set_env = {{"ROS_MASTER_URI", kMasterUri},
                      {"ROS_IP", "127.0.0.1"},
                      {"ROS_HOME", home.string()},
                      {"ROS_LOG_DIR", home.string()},
                      {"NK_LOG", "warn"}}};
}

nk_testing::Child start_master(const nk_testing::ChildOptions& options) {
  nk_testing::Child master({"/usr/bin/python3", "/usr/bin/rosmaster", "--core", "-p", "11311"}, options);
  // Each probe may take up to 500 ms, with 100 ms between probes, until 20 s have passed.
  const auto up = Clock::now() + 20s;
  while (!nk_wind::ros1::master_answers({.host = "127.0.0.1", .port = 11311}, 500ms)) {
    if (Clock::now() > up) throw std::runtime_error("rosmaster did not answer within 20 s");
    std::this_thread::sleep_for(100ms);
  }
  return master;
}

long long steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

int subscribe(const std::vector<std::string>& topics, long want, bool progress, long step,
              std::chrono::milliseconds idle_limit) {
  // Without ROS's own SIGINT handler, the process ends on the signal's default action.
  ros::init(ros::M_string{}, "nerok_bench_sub", ros::init_options::NoSigintHandler);
  ros::NodeHandle nh;
  std::atomic<long> count{0};
  std::atomic<std::uint64_t> bytes{0};
  std::optional<Clock::time_point> first;
  Clock::time_point last;
  std::mutex mu;
  std::vector<std::pair<long, long long>> reached;  // (count, steady_ns), under mu
  std::vector<ros::Subscriber> subs;
  for (const auto& topic : topics) {
    // Queue size 0 (no limit): a frame that reached this process is counted even when the callback
    // thread falls behind, so that a count short of what was sent means frames lost on the way.
    subs.push_back(nh.subscribe<RawFrame>(topic, 0, [&](const boost::shared_ptr<const RawFrame>& m) {
      // mu orders the callback's updates of first, last and reached against the final report.
      // count and bytes are atomic, so the polling loop can read them without the lock.
      std::lock_guard lock(mu);
      if (!first) first = Clock::now();
      last = Clock::now();
      bytes += m->size;
      const long n = ++count;
      // With a step of 400, the 400th and 800th messages each record a (count, time) pair.
      if (step > 0 && n % step == 0) reached.emplace_back(n, steady_ns());
    }));
  }
  // A single spinner thread runs the callbacks while this thread polls the count.
  ros::AsyncSpinner spinner(1);
  spinner.start();
  std::puts("ready");
  std::fflush(stdout);
  long seen = 0;
  std::size_t printed = 0;
  auto idle_since = Clock::now();
  const auto print_reached = [&] {
    std::lock_guard lock(mu);
    for (; printed < reached.size(); ++printed)
      std::printf("reached %ld %lld\n", reached[printed].first, reached[printed].second);
    std::fflush(stdout);
  };
  // The idle limit only runs once a message has come (seen > 0), so the wait for the first message
  // has no limit here.
  while (count < want) {
    std::this_thread::sleep_for(progress ? 1ms : 20ms);
    if (step > 0) print_reached();
    // A changed count resets the idle clock; with progress, it is printed as, for example, "count
    // 17".
    if (const long now = count; now != seen) {
      seen = now;
      idle_since = Clock::now();
      if (progress) {
        std::printf("count %ld\n", now);
        std::fflush(stdout);
      }
    } else if (seen > 0 && Clock::now() - idle_since > idle_limit) {
      break;
    }
  }
  if (step > 0) print_reached();
  if (progress) std::printf("count %ld\n", count.load());
  std::lock_guard lock(mu);
  // The time runs from the first message to the last and is 0 when none came or only one did.
  const double s = first ? std::chrono::duration<double>(last - *first).count() : 0;
  std::printf("got %ld %llu %.6f\n", count.load(), static_cast<unsigned long long>(bytes.load()), s);
  std::fflush(stdout);
  spinner.stop();
  return 0;
}

std::optional<Got> result_of(nk_testing::Child& subscriber, std::chrono::milliseconds limit) {
  // The wait is for the line that starts with "got "; all three of its fields must parse, or no
  // result is returned.
  auto line = subscriber.expect_line("got ", limit);
  if (!line) return std::nullopt;
  Got g;
  unsigned long long bytes = 0;
  if (std::sscanf(line->c_str(), "got %ld %llu %lf", &g.count, &bytes, &g.seconds) != 3) return std::nullopt;
  g.bytes = static_cast<double>(bytes);
  return g;
}

}  // namespace nk_bench::ros1
