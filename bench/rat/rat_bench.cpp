// Two rat hosts exchanging f64 matrices through the example coordinator, against raw queries of the
// same bytes through the binding (nk_zenoh_bench's responder and measurer), printed as ratios:
//
//   nk_rat_bench [--quick]
//
//   P1      1 MiB f64 exchanges from host a to host b: MiB/s over the time of a's calls (each a
//           routing question plus the data, acknowledged by b), against 1 MiB raw queries;
//           goal >= 0.8x.
//   P2      1x1 exchanges: the median of a's calls against the median raw query round trip
//           carrying 8 bytes; goal <= 2.5x. Also a's routing question alone (a variable the
//           coordinator answers with no plan), which every exchange asks first.
//   memory  each host's peak RSS above its idle RSS during one 16 MiB exchange, as a multiple of the
//           payload (goal <= 4x; the matrix buffer is part of idle), and RSS growth over 10,000 1x1
//           rounds after 1,000 to warm up, then over 10,000 more (goal: none). The messaging
//           layer keeps a timer per query until the query's time-out (10 s) even when answered,
//           so the first window also holds the rise to that steady level; the second shows a leak.
// After each exchange b answers a with a 1x1 exchange, untimed, which keeps the hosts in step. P1
// and P2 run in rounds that alternate a block of the hosts' exchanges with a raw measurer's block of
// as many queries, while the hosts wait for their next block (both sides see the same machine: the
// coordinator and the idle hosts run throughout); each prints the median and range over the rounds
// of the hosts, of the raw queries and of the ratio within a round.
//
// Everything runs in a fresh private network namespace (only lo), where the coordinator and the
// hosts use the system's default configurations: this process starts itself again there ("inside"),
// and that copy starts the coordinator, the raw responder and measurers, and two copies of itself as
// the hosts ("host"), each linked against librat.so. Every process is a nk_testing::Child, stopped
// by its pid (and by the kernel should its parent die).
#include <nk_bench/private_run.hpp>
#include <nk_bench/proc.hpp>
#include <nk_rat/rat.h>
#include <nk_testing/child.hpp>
#include <nk_testing/port.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Fatal : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void die(const std::string& what) { throw Fatal(what); }

struct Counts {
  int big;     // 1 MiB exchanges of a P1 block
  int small;   // 1x1 exchanges of a P2 block, timed one by one
  int growth;  // 1x1 exchanges between the two RSS readings
  int rounds;  // blocks of P1 and of P2, each followed or preceded by a raw block
};
Counts counts(bool quick) { return quick ? Counts{10, 100, 2000, 3} : Counts{40, 400, 10000, 7}; }

// kB from /proc/self/status ("VmRSS", "VmHWM").
long status_kb(const std::string& field) { return nk_bench::status_kib(0, field); }
// Starts a new peak: VmHWM is set back to the current RSS.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

using nk_bench::load_average;

// ---- A host: one ship, the same script on both sides; the coordinator's rules make a shoot and b
// catch every variable but the answer, which goes the other way.

struct Matrix {
  const char* variable;
  std::size_t rows, cols;
  std::vector<double> data;
  Matrix(const char* v, std::size_t r, std::size_t c) : variable(v), rows(r), cols(c), data(r * c, 1.5) {}
  void bacon() {
    if (int32_t status = rat_bacon_f64(variable, data.data(), rows, cols); status != RAT_OK) {
      die(std::string("rat_bacon_f64 ") + variable + " returned " + std::to_string(status));
    }
  }
};

// The driver starts block `r` of `what` by creating the file "<go>/<what>-<r>".
void wait_for_go(const std::string& go, const char* what, int r) {
  const std::string path = go + "/" + what + "-" + std::to_string(r);
  const auto deadline = Clock::now() + 600s;
  while (::access(path.c_str(), F_OK) != 0) {
    if (Clock::now() > deadline) die("no start of block " + path);
    std::this_thread::sleep_for(1ms);  // polled: the wait is not timed
  }
}

int run_host(const std::string& name, bool shooter, const Counts& n, const std::string& go) {
  if (int32_t status = rat_init(name.c_str(), 0); status != RAT_OK) die("rat_init returned " + std::to_string(status));
  Matrix small("small", 1, 1), big("big", 256, 512), huge("huge", 2048, 1024), back("back", 1, 1);
  // One round: `m` from a to b, then a 1x1 answer from b to a. A catch takes every sample stored
  // so far, so a shooter running ahead would leave its catcher waiting for samples it already took:
  // the answer keeps both in step. Returns how long a's exchange of `m` took (0 on b).
  auto round = [&](Matrix& m) {
    const auto t0 = Clock::now();
    m.bacon();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    back.bacon();
    return shooter ? seconds : 0.0;
  };
  auto line = [](const std::string& s) {
    std::printf("%s\n", s.c_str());
    std::fflush(stdout);
  };
  for (int i = 0; i < 50; ++i) round(small);

  // Memory first, before the throughput runs leave freed memory with the allocator. The shooter
  // waits after a round so that the catcher has reset its peak before the data comes.
  round(small);
  if (shooter) std::this_thread::sleep_for(300ms);
  reset_peak();
  const long idle = status_kb("VmRSS");
  round(huge);
  line("memory " + std::to_string(idle) + " " + std::to_string(status_kb("VmHWM")));

  for (int i = 0; i < 1000; ++i) round(small);
  const long before = status_kb("VmRSS");
  for (int i = 0; i < n.growth; ++i) round(small);
  const long middle = status_kb("VmRSS");
  for (int i = 0; i < n.growth; ++i) round(small);
  line("growth " + std::to_string(before) + " " + std::to_string(middle) + " " + std::to_string(status_kb("VmRSS")));

  for (int i = 0; i < 3; ++i) round(big);
  // Blocks of P1 and P2, each started by the driver once its raw block before has ended.
  for (int r = 0; r < n.rounds; ++r) {
    wait_for_go(go, "p1", r);
    double seconds = 0;
    for (int i = 0; i < n.big; ++i) seconds += round(big);
    line("p1 " + std::to_string(seconds));
  }
  std::vector<double> us;
  for (int r = 0; r < n.rounds; ++r) {
    wait_for_go(go, "p2", r);
    us.clear();
    for (int i = 0; i < n.small; ++i) us.push_back(round(small) * 1e6);
    std::sort(us.begin(), us.end());
    line("p2 " + std::to_string(us[us.size() / 2]));
  }
  if (shooter) {
    // Where a 1x1 exchange's time goes: a variable the coordinator answers with no plan costs the
    // routing question alone.
    Matrix sail("sail", 1, 1);
    us.clear();
    for (int i = 0; i < n.small; ++i) {
      const auto t0 = Clock::now();
      sail.bacon();
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    double total = 0;
    for (double x : us) total += x;
    line("sail " + std::to_string(us[us.size() / 2]) + " " + std::to_string(total / static_cast<double>(us.size())));
  }
  rat_deinit();
  line("end");
  return 0;
}

// ---- Inside the namespace --------------------------------------------------------------------

// The numbers of the line `word ...` from `c`. `drain` (the coordinator, one status line per
// exchange) is read meanwhile, so that its output never piles up.
std::vector<double> numbers_after(nk_testing::Child& c, const std::string& word, std::chrono::seconds limit,
                                  nk_testing::Child* drain = nullptr) {
  const auto deadline = Clock::now() + limit;
  std::optional<std::string> l;
  while (!l && Clock::now() < deadline) {
    l = c.expect_line(word + " ", drain ? 20ms : std::chrono::milliseconds(limit));
    while (drain && drain->read_line(0ms)) {
    }
    if (!l && c.wait_exit(0ms) >= 0) {  // what it printed before it ended is still there to read
      l = c.expect_line(word + " ", 100ms);
      if (!l) die("a process ended before its \"" + word + "\" line: " + c.err());
    }
  }
  if (!l) die("no \"" + word + "\" line from a process: " + c.err());
  std::istringstream in(l->substr(word.size()));
  std::vector<double> v;
  for (double x; in >> x;) v.push_back(x);
  return v;
}

// "rtt SIZE ROUNDS MIN MEDIAN P90 P99 MEAN" (microseconds) from nk_zenoh_bench's measurer.
struct RawRtt {
  double median_us, mean_us;
};
RawRtt raw_rtt(const std::string& port, std::size_t size, int rounds) {
  nk_testing::Child m({ZENOH_BENCH, "measurer", port, "rtt", std::to_string(size), std::to_string(rounds)},
                      {.stderr_to = nk_testing::StderrTo::Pipe});
  auto v = numbers_after(m, "rtt", 600s);
  if (v.size() != 7) die("a measurer's line has not 7 numbers");
  return {v[4], v[6]};
}

// "median M (range LO-HI)" with `digits` decimals.
std::string spread(std::vector<double> v, int digits) {
  std::sort(v.begin(), v.end());
  char text[96];
  std::snprintf(text, sizeof text, "median %.*f (range %.*f-%.*f)", digits, v[v.size() / 2], digits, v.front(), digits,
                v.back());
  return text;
}

int run_inside(bool quick) {
  const Counts n = counts(quick);
  const std::string rules = "/tmp/nk_rat_bench_rules_" + std::to_string(::getpid());
  {
    std::ofstream out(rules);
    int route = 1;
    for (const char* v : {"small", "big", "huge"}) {
      out << "route " << v << " bench_a shoot bench_b " << route << "\n";
      out << "route " << v << " bench_b catch bench_a " << route++ << "\n";
    }
    out << "route back bench_b shoot bench_a " << route << "\n";
    out << "route back bench_a catch bench_b " << route << "\n";
    out << "route sail bench_a\n";
  }
  const nk_testing::ChildOptions quiet{.unset_env = {"NEROK_*", "NK_LOG*", "RUST_LOG"},
                                       .stderr_to = nk_testing::StderrTo::Pipe};
  // Both hosts form the coordinator's ready group: rat_init returns once both have registered.
  nk_testing::Child coordinator({COORDINATOR, "--rules", rules, "--ready", "bench_a,bench_b"}, quiet);
  if (!coordinator.expect_line("ready", 20s)) die("the coordinator did not start: " + coordinator.err());
  std::remove(rules.c_str());  // read at start-up

  // The raw side on the same loopback: a router with a queryable answering one byte, and a
  // measurer per block, run between the hosts' blocks.
  const std::string port = std::to_string(nk_testing::free_port());
  nk_testing::Child responder({ZENOH_BENCH, "responder", port}, {.stderr_to = nk_testing::StderrTo::Pipe});
  if (!responder.expect_line("READY", 30s)) die("the raw responder did not start: " + responder.err());
  (void)raw_rtt(port, 8, 50);  // the raw path's first use, as the hosts' own warm-up rounds are theirs

  const std::string go = "/tmp/nk_rat_bench_go_" + std::to_string(::getpid());
  std::filesystem::create_directory(go);
  const std::string self = nk_testing::self_exe();
  const std::string count_args[] = {std::to_string(n.big), std::to_string(n.small), std::to_string(n.growth),
                                    std::to_string(n.rounds)};
  auto host = [&](const char* name, const char* role) {
    return nk_testing::Child({self, "host", name, role, count_args[0], count_args[1], count_args[2], count_args[3], go},
                             quiet);
  };
  nk_testing::Child a = host("bench_a", "shoot");
  nk_testing::Child b = host("bench_b", "catch");
  const auto limit = 600s;
  auto numbers = [&](nk_testing::Child& host, const char* word) {
    return numbers_after(host, word, limit, &coordinator);
  };
  const auto mem_a = numbers(a, "memory"), mem_b = numbers(b, "memory");
  const auto growth_a = numbers(a, "growth"), growth_b = numbers(b, "growth");

  // One round: the hosts' block and a raw block, taking turns on which goes first.
  auto block = [&](const char* what, int r) {
    std::ofstream(go + "/" + what + "-" + std::to_string(r));
    const double figure = numbers(a, what).at(0);
    (void)numbers(b, what);
    return figure;
  };
  struct Series {
    std::vector<double> rat, raw, ratio;
  };
  auto alternate = [&](const char* what, auto raw_block, auto ratio) {
    Series s;
    for (int r = 0; r < n.rounds; ++r) {
      double ours, base;
      if (r % 2 == 0) {
        ours = block(what, r);
        base = raw_block();
      } else {
        base = raw_block();
        ours = block(what, r);
      }
      s.rat.push_back(ours);
      s.raw.push_back(base);
      s.ratio.push_back(ratio(ours, base));
    }
    return s;
  };
  // P1: MiB/s of each side; P2: median microseconds.
  const Series p1 = alternate(
      "p1", [&] { return 1e6 / raw_rtt(port, 1u << 20, n.big).mean_us; },
      [&](double seconds, double raw_rate) { return (n.big / seconds) / raw_rate; });
  const Series p2 = alternate(
      "p2", [&] { return raw_rtt(port, 8, n.small).median_us; }, [](double rat, double raw) { return rat / raw; });
  const auto sail_a = numbers(a, "sail");
  if (!a.expect_line("end", 30s) || !b.expect_line("end", 30s)) die("a host did not end");
  a.stop();
  b.stop();
  coordinator.stop();
  std::filesystem::remove_all(go);

  std::vector<double> p1_rate;
  for (double seconds : p1.rat) p1_rate.push_back(n.big / seconds);
  const double mib = 1024.0;  // kB
  const double payload16 = 16 * mib;
  std::printf(
      "memory  16 MiB exchange: peak above idle, host a (shooter) %.2fx, host b (catcher) %.2fx of the payload "
      "(goal <= 4x; idle holds the host's own matrix)\n",
      (mem_a[1] - mem_a[0]) / payload16, (mem_b[1] - mem_b[0]) / payload16);
  std::printf(
      "memory  over %d 1x1 exchanges: RSS growth host a %+.0f kB, host b %+.0f kB; over the next %d: host a %+.0f kB, "
      "host b %+.0f kB (goal: none)\n",
      n.growth, growth_a[1] - growth_a[0], growth_b[1] - growth_b[0], n.growth, growth_a[2] - growth_a[1],
      growth_b[2] - growth_b[1]);
  std::printf(
      "P1      1 MiB f64, %d rounds of %d, alternated: rat MiB/s %s, raw query MiB/s %s, ratio %s (goal >= 0.8x)\n",
      n.rounds, n.big, spread(p1_rate, 0).c_str(), spread(p1.raw, 0).c_str(), spread(p1.ratio, 2).c_str());
  std::printf(
      "P2      1x1 f64, %d rounds of %d, alternated: rat exchange median us %s, raw query (8 B) median us %s, ratio "
      "%s (goal <= 2.5x)\n",
      n.rounds, n.small, spread(p2.rat, 0).c_str(), spread(p2.raw, 0).c_str(), spread(p2.ratio, 2).c_str());
  std::printf("        of which the routing question alone (a variable with no plan): median %.0f us, mean %.0f us\n",
              sail_a.at(0), sail_a.at(1));
  std::printf("        every exchange was acknowledged: %d 1 MiB and %d 1x1 timed by host a\n", n.rounds * n.big,
              n.rounds * n.small);
  std::fflush(stdout);
  return 0;
}

// ---- The driver ----------------------------------------------------------------------------------

int run_driver(bool quick) {
  std::printf(
      "nk_rat benchmark: two rat hosts and the example coordinator in a private network namespace%s; "
      "%ld cores, load average %s\n",
      quick ? ", quick runs" : "", ::sysconf(_SC_NPROCESSORS_ONLN), load_average().c_str());
  std::vector<std::string> argv{nk_testing::self_exe(), "inside"};
  if (quick) argv.push_back("--quick");
  nk_bench::run_in_private_network(argv, 900s);
  std::printf("load average at the end: %s\n", load_average().c_str());
  return 0;
}

int run(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto usage = [&] {
    std::fprintf(stderr, "usage: %s [--quick]\n", argv[0]);
    return 2;
  };
  if (args.size() == 8 && args[0] == "host" && (args[2] == "shoot" || args[2] == "catch")) {
    Counts n{};
    try {
      n = {std::stoi(args[3]), std::stoi(args[4]), std::stoi(args[5]), std::stoi(args[6])};
    } catch (const std::exception&) {
      return usage();
    }
    if (n.big < 1 || n.small < 1 || n.growth < 0 || n.rounds < 1) return usage();
    return run_host(args[1], args[2] == "shoot", n, args[7]);
  }
  const bool inside = !args.empty() && args[0] == "inside";
  const std::size_t flags = args.size() - (inside ? 1 : 0);
  const bool quick = flags == 1 && args.back() == "--quick";
  if (flags > (quick ? 1u : 0u)) return usage();
  if (inside) return run_inside(quick);
  return run_driver(quick);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nk_rat_bench: %s\n", e.what());
    return 1;
  }
}
