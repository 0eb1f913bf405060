// Soak runs: long runs of the two paths a robot leans on all day, with the resident memory of every
// process sampled along the way.
//
//   nk_soak [--count N] [--samples S] [--cloud-kib K] [rat|wind]
//
//   rat   N exchanges (default 100,000) between two rat hosts through the example coordinator: a
//         4x4 and a 64 KiB f64 matrix, each sent one way and then the other, in turn. RSS of both
//         hosts and the coordinator.
//   wind  N wind messages (default 100,000; rounded up to whole files of 25) blown by the
//         example coordinator through ros1_relay to a roscpp subscriber. RSS of the relay and the
//         coordinator. With --cloud-kib, each point cloud carries K KiB of points instead of three.
// Without a word, both. Each prints a table of S samples (default 20, plus one at the start) and a
// verdict per process (growth from the sample after warm-up to the end), the throughput and what
// was lost. The exit status is 0 when nothing grew and nothing was lost.
//
// Everything runs in a fresh private network namespace (only lo), where the coordinator, the hosts
// and the relay use the system's default configurations: this program starts itself again there
// ("inside"), and that copy starts the rest. Every process is a nk_testing::Child, stopped by its
// pid (and by the kernel should its parent die).
#include <nk_bench/private_run.hpp>
#include <nk_bench/proc.hpp>
#include <nk_bench/ros1.hpp>
#include <nk_testing/child.hpp>

#include <fmt/format.h>

#include "soak.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Args {
  nk_soak::Options options;
  bool rat = true, wind = true;
  bool inside = false;
};

std::optional<long> positive(const std::string& text) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < 1) return std::nullopt;
  return v;
}

std::optional<Args> parse(const std::vector<std::string>& args) {
  Args a;
  std::size_t i = 0;
  if (i < args.size() && args[i] == "inside") {
    a.inside = true;
    ++i;
  }
  for (; i < args.size(); ++i) {
    if ((args[i] == "--count" || args[i] == "--samples" || args[i] == "--cloud-kib") && i + 1 < args.size()) {
      const auto v = positive(args[i + 1]);
      if (!v) return std::nullopt;
      (args[i] == "--count" ? a.options.count : args[i] == "--samples" ? a.options.samples : a.options.cloud_kib) = *v;
      ++i;
    } else if (args[i] == "rat" || args[i] == "wind") {
      a.rat = args[i] == "rat";
      a.wind = args[i] == "wind";
    } else {
      return std::nullopt;
    }
  }
  return a;
}

std::vector<std::string> to_argv(const Args& a) {
  std::vector<std::string> argv{nk_testing::self_exe(),          "inside",    "--count",
                                std::to_string(a.options.count), "--samples", std::to_string(a.options.samples)};
  if (a.options.cloud_kib > 0) argv.insert(argv.end(), {"--cloud-kib", std::to_string(a.options.cloud_kib)});
  if (a.rat != a.wind) argv.emplace_back(a.rat ? "rat" : "wind");
  return argv;
}

int run(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "subscribe") {
    const auto want = positive(args[1]);
    if (!want) return 2;
    constexpr bool kProgress = true;
    return nk_bench::ros1::subscribe({"/points", "/imu", "/odom"}, *want, kProgress);
  }
  const auto a = parse(args);
  if (!a) {
    std::fprintf(stderr, "usage: %s [--count N] [--samples S] [--cloud-kib K] [rat|wind]\n", argv[0]);
    return 2;
  }
  if (a->inside) {
    bool ok = true;
    if (a->rat) ok = nk_soak::rat_soak(a->options) && ok;
    if (a->wind) ok = nk_soak::wind_soak(a->options) && ok;
    fmt::print("verdict: {}\n", ok ? "no growth, nothing lost" : "FAILED (growth or loss above)");
    return ok ? 0 : 1;
  }
  fmt::print("nk_soak: {} in a private network namespace; {} cores, load average {}\n",
             a->rat && a->wind ? "rat and wind" : (a->rat ? "rat" : "wind"), ::sysconf(_SC_NPROCESSORS_ONLN),
             nk_bench::load_average());
  std::fflush(stdout);
  nk_bench::run_in_private_network(to_argv(*a), 600s);
  fmt::print("load average at the end: {}\n", nk_bench::load_average());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nk_soak: %s\n", e.what());
    return 1;
  }
}
