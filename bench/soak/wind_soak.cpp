// Wind through ros1_relay for a long while, in the namespace the driver made: rosmaster, the example
// coordinator blowing a file of 25 messages (a point cloud, an IMU reading and an odometry in turn)
// at the relay again and again, and a roscpp subscriber (this program, "subscribe") counting
// what arrives. The relay's and the coordinator's RSS are sampled along the way.
#include <nk_bench/ros1.hpp>
#include <nk_testing/child.hpp>

#include <fmt/format.h>

#include "memory_table.hpp"
#include "soak.hpp"
#include "wind_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <variant>

namespace nk_soak {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The relay publishes with ROS1's queue of 10 messages a topic, which drops the oldest when a burst
// outruns the connection: a file carries at most 9 of a topic and the next one is blown only once
// all of it has arrived. (Files of 1,000 blown back to back lose most of each file in the queue.)
constexpr long kPerFile = 25;
// How long to wait for messages still owed before the next file goes anyway; what never comes is
// counted as lost at the end. Shorter than the subscriber's own 5 s of silence before it ends.
constexpr auto kStall = 2s;

}  // namespace

bool wind_soak(const Options& options) {
  const long files = (options.count + kPerFile - 1) / kPerFile;
  const long total = files * kPerFile;
  const long every_files = std::max(1L, files / options.samples);

  const auto home = std::filesystem::temp_directory_path() / fmt::format("nk_soak_{}", ::getpid());
  std::filesystem::create_directories(home);
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } cleanup{home};

  nk_testing::ChildOptions ros = nk_bench::ros1::ros_options(home);
  ros.stderr_to = nk_testing::StderrTo::File;
  nk_testing::Child master = nk_bench::ros1::start_master(ros);

  const auto fifo = home / "control";
  if (::mkfifo(fifo.c_str(), 0600) != 0) throw Fatal("cannot make the control pipe " + fifo.string());
  nk_testing::Child coordinator({NK_COORDINATOR_PROGRAM, "--control", fifo.string()}, ros);
  if (!coordinator.expect_line("ready default domain 0", 30s)) throw Fatal("no coordinator: " + coordinator.err());
  nk_testing::ChildOptions relay_env = ros;
  relay_env.set_env.emplace_back("wind_name", "soak");
  nk_testing::Child relay({NK_ROS1_RELAY}, relay_env);
  if (!coordinator.expect_line("registered soak Wind Reliable", 30s)) throw Fatal("no relay: " + relay.err());
  const auto command = [&](const std::string& line) { std::ofstream(fifo) << line << "\n"; };

  auto sample = nk_examples::coordinator::sample_wind();
  if (options.cloud_kib > 0) {
    for (auto& msg : sample) {
      if (auto* cloud = std::get_if<nk_net::SensorTypeMapped::PointCloud2>(&msg.data.value)) {
        const auto bytes = static_cast<std::uint32_t>(options.cloud_kib * 1024) / cloud->point_step * cloud->point_step;
        cloud->width = bytes / cloud->point_step;
        cloud->row_step = bytes;
        cloud->data.assign(bytes, 0x3f);
      }
    }
  }
  std::vector<nk_net::BagMsg> batch;
  for (long i = 0; i < kPerFile; ++i) batch.push_back(sample[static_cast<std::size_t>(i) % sample.size()]);
  const auto file = home / "wind";
  if (auto written = nk_examples::coordinator::write_wind_file(file, batch); !written) {
    throw Fatal("cannot write the wind file: " + written.error().message);
  }

  nk_testing::Child sub({nk_testing::self_exe(), "subscribe", std::to_string(total)}, ros);
  if (!sub.expect_line("ready", 30s)) throw Fatal("the subscriber did not start: " + sub.err());
  std::this_thread::sleep_for(1s);  // the subscriptions reach the master before the first advertisement

  MemoryTable table("messages", {{"relay", relay.pid()}, {"coordinator", coordinator.pid()}});
  long received = 0;
  // Reads the subscriber's progress (and drains the coordinator's status lines) until `want`
  // messages have come or none has for kStall.
  auto wait_for = [&](long want) {
    auto quiet_since = Clock::now();
    while (received < want && Clock::now() - quiet_since < kStall) {
      while (coordinator.read_line(0ms)) {
      }
      auto l = sub.read_line(5ms);
      if (!l) {
        if (const int status = sub.wait_exit(0ms); status >= 0) {
          throw Fatal(fmt::format("the subscriber ended early (status {}, {} received): {}{}", status, received,
                                  sub.out(), sub.err() + relay.err()));
        }
      }
      if (l && l->starts_with("count ")) {
        received = std::stol(l->substr(6));
        quiet_since = Clock::now();
      }
    }
  };
  const auto t0 = Clock::now();
  for (long f = 0; f < files; ++f) {
    if (f % every_files == 0) table.sample(f * kPerFile);
    const long before = received;
    command("wind soak " + file.string());
    wait_for(before + kPerFile);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  table.sample(total);
  const auto got = nk_bench::ros1::result_of(sub, 30s);
  if (!got) throw Fatal("the subscriber did not report: " + sub.err());

  command("torpedo soak");
  relay.wait_exit(30s);
  command("quit");
  coordinator.wait_exit(10s);

  const std::string cloud =
      options.cloud_kib > 0 ? fmt::format("{} KiB point cloud", options.cloud_kib) : "point cloud";
  fmt::print(
      "wind: {} messages through ros1_relay to a roscpp subscriber (files of {}: {}, IMU, odometry in turn), "
      "RSS sampled every {}\n",
      total, kPerFile, cloud, every_files * kPerFile);
  const bool flat = table.print(total);
  const long lost = total - got->count;
  fmt::print("  throughput {:.0f} messages/s ({:.1f} s from the first file to the last message); lost {}\n",
             static_cast<double>(got->count) / seconds, seconds, lost);
  return flat && lost == 0;
}

}  // namespace nk_soak
