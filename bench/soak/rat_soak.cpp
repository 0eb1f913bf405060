// Two rat hosts (nk_soak_host) and the example coordinator, in the namespace the driver made: the
// hosts exchange a 4x4 and a 64 KiB matrix both ways, and the RSS of all three is sampled each
// time the shooter reports its progress.
#include <nk_testing/child.hpp>

#include <fmt/format.h>

#include "memory_table.hpp"
#include "soak.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace nk_soak {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long the shooter may go without a line before the run is called stuck: a sample interval
// is a few thousand exchanges of well under a millisecond each.
constexpr auto kSilence = 120s;

struct Done {
  long wrong = 0, failed = 0;
  double seconds = 0;
};

Done done_of(const std::string& line) {
  Done d;
  std::istringstream in(line.substr(5));
  if (!(in >> d.wrong >> d.failed >> d.seconds)) throw Fatal("a host's last line does not parse: " + line);
  return d;
}

}  // namespace

bool rat_soak(const Options& options) {
  const long every = std::max(1L, options.count / options.samples);
  const std::string rules = fmt::format("/tmp/nk_soak_rules_{}", ::getpid());
  {
    std::ofstream out(rules);
    out << "route pose soak_a shoot soak_b 1\nroute pose soak_b catch soak_a 1\n"
        << "route pose_back soak_b shoot soak_a 2\nroute pose_back soak_a catch soak_b 2\n"
        << "route scan soak_a shoot soak_b 3\nroute scan soak_b catch soak_a 3\n"
        << "route scan_back soak_b shoot soak_a 4\nroute scan_back soak_a catch soak_b 4\n";
  }
  // Standard error to files: nobody reads it while the run goes, and a pipe would fill.
  const nk_testing::ChildOptions quiet{.unset_env = {"NEROK_*", "NK_LOG*", "RUST_LOG"},
                                       .stderr_to = nk_testing::StderrTo::File};
  nk_testing::Child coordinator({NK_COORDINATOR_PROGRAM, "--rules", rules, "--ready", "soak_a,soak_b"}, quiet);
  const bool up = coordinator.expect_line("ready", 20s).has_value();
  std::remove(rules.c_str());  // read at start-up
  if (!up) throw Fatal("the coordinator did not start: " + coordinator.err());

  auto host = [&](const char* name, const char* role) {
    return nk_testing::Child({NK_SOAK_HOST, name, role, std::to_string(options.count), std::to_string(every)}, quiet);
  };
  nk_testing::Child a = host("soak_a", "shoot");
  nk_testing::Child b = host("soak_b", "catch");
  MemoryTable table("exchanges", {{"host a", a.pid()}, {"host b", b.pid()}, {"coordinator", coordinator.pid()}});

  // The coordinator prints a line for every question it answers: read them as they come, or its
  // queue of status lines would grow and count as its memory.
  std::optional<std::string> last;
  auto quiet_since = Clock::now();
  while (true) {
    while (coordinator.read_line(0ms)) {
    }
    auto l = a.read_line(20ms);
    if (!l) {
      if (a.wait_exit(0ms) >= 0) throw Fatal("host a ended early: " + a.err());
      if (Clock::now() - quiet_since > kSilence) throw Fatal("host a is stuck: " + a.err() + b.err());
      continue;
    }
    quiet_since = Clock::now();
    if (l->starts_with("at ")) table.sample(std::stol(l->substr(3)));
    if (l->starts_with("done ")) {
      last = l;
      break;
    }
  }
  const Done da = done_of(*last);
  const auto lb = b.expect_line("done ", 30s);
  if (!lb) throw Fatal("host b did not finish: " + b.err());
  const Done db = done_of(*lb);
  a.wait_exit(10s);
  b.wait_exit(10s);

  fmt::print("rat: {} exchanges between two hosts (4x4 and 64x128 f64, both ways, in turn), RSS sampled every {}\n",
             options.count, every);
  const bool flat = table.print(options.count);
  const long lost = da.wrong + db.wrong + da.failed + db.failed;
  fmt::print(
      "  throughput {:.0f} exchanges/s ({:.1f} s); lost {} (wrong or missing matrix a {}, b {}; failed calls a "
      "{}, b {})\n",
      options.count / da.seconds, da.seconds, lost, da.wrong, db.wrong, da.failed, db.failed);
  return flat && lost == 0;
}

}  // namespace nk_soak
