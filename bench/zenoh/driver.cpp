/*
 * Runs the zenoh benchmark for the binding and, when a raw executable is given, for the zenoh
 * crate used directly. Each Side keeps one responder alive on its own free port and starts a fresh
 * measurer for each run, and run_once parses that measurer's single result line. For each payload
 * size and each shape, measure first does a pilot run on every side. It then scales the count so
 * the fastest side lasts about a target time and runs the rounds in alternating side order.
 * run_driver prints median rates or latencies and the binding/raw ratios.
 */
#include "driver.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "children.hpp"
#include "nk_testing/port.hpp"
#include "roles.hpp"

namespace nk_zenoh_bench {

namespace {

using namespace std::chrono_literals;

// One side: its responder, running for the whole benchmark, and how to start its measurer.
class Side {
 public:
  // The constructor blocks until the responder prints READY, up to 30 seconds; every measurer of
  // this side is given the same port.
  Side(std::string name, std::string exe, std::vector<std::string> extra)
      : name_(std::move(name)),
        exe_(std::move(exe)),
        extra_(std::move(extra)),
        port_(std::to_string(nk_testing::free_port())),
        responder_(name_ + " responder", argv("responder", {})) {
    responder_.expect_line("READY", 30s);
  }

  const std::string& name() const noexcept { return name_; }

  // Runs one measurer with `command` (shape, size, count) and returns its result line.
  std::string run(const std::vector<std::string>& command) {
    Child measurer(name_ + " measurer", argv("measurer", command));
    try {
      // The measurer's result line starts with the command word, "put" or "rtt".
      return measurer.expect_line(command.front(), 600s);
    } catch (const Fatal&) {
      // When the responder has ended, check_running dies with its ending, which replaces the
      // measurer's error; otherwise the original Fatal is rethrown.
      responder_.check_running();  // the cause, when the responder has gone
      throw;
    }
  }

 private:
  // Layout: executable, role, port, then the command (shape, size, count), then extra flags such
  // as --log-forwarding.
  std::vector<std::string> argv(const char* role, const std::vector<std::string>& command) const {
    std::vector<std::string> v{exe_, role, port_};
    v.insert(v.end(), command.begin(), command.end());
    v.insert(v.end(), extra_.begin(), extra_.end());
    return v;
  }

  std::string name_;
  std::string exe_;
  std::vector<std::string> extra_;
  std::string port_;
  Child responder_;
};

struct Run {
  double rate;     // puts per second, or round trips per second (from the run's median round trip)
  double seconds;  // how long the run took
  double median_us = 0;
};

// The line must echo the shape, size and count. Put lines then give the elapsed seconds: 5000 puts
// in 0.5 s is 10000 put/s. Rtt lines give min, median, p90, p99 and mean in microseconds: a 50 us
// median gives 20000 round trips/s, and the duration is estimated as mean times n.
Run run_once(Side& side, Shape shape, std::size_t size, std::uint64_t n, bool verbose) {
  std::vector<std::string> command{shape == Shape::Put ? "put" : "rtt", std::to_string(size), std::to_string(n)};
  std::string line = side.run(command);
  if (verbose) std::fprintf(stderr, "%-8s %s\n", side.name().c_str(), line.c_str());
  std::istringstream in(line);
  std::string what;
  std::size_t got_size = 0;
  std::uint64_t got_n = 0;
  in >> what >> got_size >> got_n;
  if (what != command.front() || got_size != size || got_n != n) die(side.name() + " answered \"" + line + "\"");
  if (shape == Shape::Put) {
    double seconds = 0;
    if (!(in >> seconds) || seconds <= 0) die(side.name() + " answered \"" + line + "\"");
    return {.rate = static_cast<double>(n) / seconds, .seconds = seconds};
  }
  double min = 0, median = 0, p90 = 0, p99 = 0, mean = 0;
  if (!(in >> min >> median >> p90 >> p99 >> mean) || median <= 0) die(side.name() + " answered \"" + line + "\"");
  return {.rate = 1e6 / median, .seconds = mean * static_cast<double>(n) / 1e6, .median_us = median};
}

// v is taken by value, so the caller's vector stays unsorted; an even count averages the two
// middle values, so {1,2,3,4} gives 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

std::string human(std::size_t bytes) {
  char buf[64];
  // Uses the largest unit that divides exactly: 65536 gives "64 KiB", 1048576 gives "1 MiB", and
  // 1536 gives "1536 B".
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) {
    std::snprintf(buf, sizeof buf, "%zu MiB", bytes >> 20);
  } else if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) {
    std::snprintf(buf, sizeof buf, "%zu KiB", bytes >> 10);
  } else {
    std::snprintf(buf, sizeof buf, "%zu B", bytes);
  }
  return buf;
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The count of a pilot run: a few tenths of a second on this kind of machine, long enough that a
// fresh measurer's start (first batches, TCP window) does not dominate it and skew the count.
std::uint64_t pilot_count(Shape shape, std::size_t size) {
  if (shape == Shape::Put) {
    if (size <= 64) return 1000000;
    if (size <= (64u << 10)) return 5000;
    if (size <= (1u << 20)) return 300;
    return 20;
  }
  if (size <= (64u << 10)) return 1500;
  if (size <= (1u << 20)) return 200;
  return 15;
}

struct Row {
  std::uint64_t n = 0;
  std::vector<std::vector<Run>> runs;  // per side, one per round
  std::vector<double> ratios;          // per round: binding/raw rate
};

Row measure(std::vector<std::unique_ptr<Side>>& sides, Shape shape, std::size_t size, const DriverOptions& o) {
  // Puts run longer: the shortest (8 B) phase must last seconds to be stable.
  double target = shape == Shape::Put ? (o.quick ? 0.5 : 2.5) : (o.quick ? 0.3 : 1.5);
  std::uint64_t pilot = pilot_count(shape, size);
  double fastest = 1e300;
  for (auto& side : sides) fastest = std::min(fastest, run_once(*side, shape, size, pilot, o.verbose).seconds);
  // A fastest pilot of 0.25 s with a 2.5 s target gives scale 10, so the count is ten times the
  // pilot. The clamp keeps the count between the pilot count and 1000 times it.
  double scale = std::clamp(target / std::max(fastest, 1e-6), 1.0, 1000.0);
  Row row;
  row.n = static_cast<std::uint64_t>(std::ceil(static_cast<double>(pilot) * scale));
  row.runs.resize(sides.size());
  for (int round = 0; round < o.rounds; ++round) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      // Even rounds run the sides in order and odd rounds in reverse, so neither side always runs
      // first.
      std::size_t i = round % 2 == 0 ? k : sides.size() - 1 - k;
      row.runs[i].push_back(run_once(*sides[i], shape, size, row.n, o.verbose));
    }
    // Each round's ratio is binding rate over raw rate, so it is recorded only when both sides
    // exist.
    if (sides.size() == 2) row.ratios.push_back(row.runs[0].back().rate / row.runs[1].back().rate);
  }
  return row;
}

double median_rate(const std::vector<Run>& runs) {
  std::vector<double> v;
  for (const auto& r : runs) v.push_back(r.rate);
  return median(v);
}

double median_us(const std::vector<Run>& runs) {
  std::vector<double> v;
  for (const auto& r : runs) v.push_back(r.median_us);
  return median(v);
}

std::string ratio_text(const std::vector<double>& ratios) {
  if (ratios.empty()) return "-";
  auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f  (%.2f-%.2f)", median(ratios), *lo, *hi);
  return buf;
}

}  // namespace

int run_driver(const DriverOptions& o) {
  std::vector<std::string> binding_extra;
  if (o.log_forwarding) binding_extra.push_back("--log-forwarding");
  std::vector<std::unique_ptr<Side>> sides;
  // The binding is always sides[0] and raw, when present, sides[1], which the runs and ratio
  // indices rely on.
  sides.push_back(std::make_unique<Side>("binding", o.self, binding_extra));
  if (!o.raw.empty()) sides.push_back(std::make_unique<Side>("raw", o.raw, std::vector<std::string>{}));
  bool compare = sides.size() == 2;

  std::printf("nk_zenoh benchmark: two processes per side, TCP on 127.0.0.1, zenoh 1.10.2%s%s\n",
              compare ? "; the binding beside the zenoh crate used directly (raw)" : "; the binding alone",
              o.log_forwarding ? "; log forwarding installed in the binding's processes (WARN and above)" : "");
  std::printf(
      "%d rounds per size, binding and raw alternating (order swapped each round)%s; "
      "%ld cores, load average %s\n",
      o.rounds, o.quick ? ", quick runs" : "", ::sysconf(_SC_NPROCESSORS_ONLN), load_average().c_str());
  std::printf("ratio: median over rounds of binding/raw (rate), with the rounds' range; >= 1 means as fast as raw\n\n");

  std::printf("put throughput (publisher: reliable, congestion control Block; medians over rounds)\n");
  std::printf("%10s %10s %14s %14s %10s %10s  %s\n", "payload", "puts/run", "binding put/s", "raw put/s", "bind MiB/s",
              "raw MiB/s", "ratio (range)");
  for (std::size_t size : o.sizes) {
    Row row = measure(sides, Shape::Put, size, o);
    double b = median_rate(row.runs[0]);
    // Without a raw side, the raw columns print 0 and ratio_text prints "-".
    double r = compare ? median_rate(row.runs[1]) : 0;
    // MiB/s is the put rate times the payload size over 2^20: 10000 put/s of 64 KiB gives 625
    // MiB/s.
    std::printf("%10s %10llu %14.0f %14.0f %10.1f %10.1f  %s\n", human(size).c_str(),
                static_cast<unsigned long long>(row.n), b, r, b * size / (1 << 20), r * size / (1 << 20),
                ratio_text(row.ratios).c_str());
    // Flushing after each row shows progress while the long runs go on.
    std::fflush(stdout);
  }

  std::printf(
      "\nquery round trip (query carries the payload, reply is one byte; each run's median, "
      "median over rounds)\n");
  std::printf("%10s %10s %14s %14s  %s\n", "payload", "rounds/run", "binding us", "raw us", "ratio (range)");
  for (std::size_t size : o.sizes) {
    Row row = measure(sides, Shape::Rtt, size, o);
    // Each cell here is the median over rounds of each run's median round trip in microseconds.
    std::printf("%10s %10llu %14.1f %14.1f  %s\n", human(size).c_str(), static_cast<unsigned long long>(row.n),
                median_us(row.runs[0]), compare ? median_us(row.runs[1]) : 0.0, ratio_text(row.ratios).c_str());
    std::fflush(stdout);
  }
  std::printf("\nload average at the end: %s\n", load_average().c_str());
  return 0;
}

}  // namespace nk_zenoh_bench
