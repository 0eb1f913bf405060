// Two-process benchmark of the messaging-layer binding (nk_zenoh) beside the zenoh crate used
// directly: put throughput and query round trip at 8 B, 64,000 B and 65,000 B (one batch), 64 KiB
// (one byte over a batch: two fragments), 1 MiB and 16 MiB.
//
//   nk_zenoh_bench [--quick] [--rounds N] [--sizes 8,65536,...] [--raw PATH | --no-raw]
//                  [--log-forwarding] [--verbose]
//
// --raw names the raw program (bench/zenoh/raw, built beside this one by default); --no-raw measures
// the binding alone. --log-forwarding installs the binding's log forwarding in its processes, with a
// filter that asks for WARN and above (a string comparison on the target, as a logger's filter would),
// to show what asking the filter for every record of Zenoh costs. driver.hpp says how the runs
// alternate, roles.hpp what each process does. Every process started is stopped by its pid, on
// every exit path (children.hpp).
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "children.hpp"
#include "driver.hpp"
#include "nk_testing/child.hpp"
#include "roles.hpp"

namespace {

using nk_zenoh_bench::die;

int usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s [--quick] [--rounds N] [--sizes 8,65536,...] [--raw PATH | --no-raw] [--log-forwarding] "
               "[--verbose]\n",
               self);
  return 2;
}

template <typename T>
bool parse_number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The roles, started by the driver: "responder PORT [--log-forwarding]" and
// "measurer PORT put|rtt SIZE N [--log-forwarding]".
int run_role(const std::vector<std::string_view>& args, const char* self) {
  bool forwarding = !args.empty() && args.back() == "--log-forwarding";
  std::size_t count = args.size() - (forwarding ? 1 : 0);
  int port = 0;
  if (count < 2 || !parse_number(args[1], port) || port <= 0 || port > 65535) return usage(self);
  if (args[0] == "responder" && count == 2) nk_zenoh_bench::run_responder(port, forwarding);
  std::size_t size = 0;
  std::uint64_t n = 0;
  if (args[0] != "measurer" || count != 5 || (args[2] != "put" && args[2] != "rtt") || !parse_number(args[3], size) ||
      !parse_number(args[4], n) || n == 0) {
    return usage(self);
  }
  auto shape = args[2] == "put" ? nk_zenoh_bench::Shape::Put : nk_zenoh_bench::Shape::Rtt;
  nk_zenoh_bench::run_measurer(port, shape, size, n, forwarding);
  return 0;
}

int run(int argc, char** argv) {
  if (argc >= 2 && (std::string_view(argv[1]) == "responder" || std::string_view(argv[1]) == "measurer")) {
    return run_role(std::vector<std::string_view>(argv + 1, argv + argc), argv[0]);
  }

  nk_zenoh_bench::DriverOptions o;
  o.sizes = {8, 64000, 65000, 64u << 10, 1u << 20, 16u << 20};
  o.raw = NK_ZENOH_BENCH_RAW;
  bool rounds_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--quick") {
      o.quick = true;
    } else if (arg == "--log-forwarding") {
      o.log_forwarding = true;
    } else if (arg == "--verbose") {
      o.verbose = true;
    } else if (arg == "--no-raw") {
      o.raw.clear();
    } else if (arg == "--raw" && has_value) {
      o.raw = argv[++i];
    } else if (arg == "--rounds" && has_value) {
      if (!parse_number(argv[++i], o.rounds) || o.rounds < 1) return usage(argv[0]);
      rounds_given = true;
    } else if (arg == "--sizes" && has_value) {
      o.sizes.clear();
      std::string_view list = argv[++i];
      for (std::size_t pos = 0; pos <= list.size();) {
        std::size_t comma = std::min(list.find(',', pos), list.size());
        std::size_t size = 0;
        if (!parse_number(list.substr(pos, comma - pos), size) || size == 0) return usage(argv[0]);
        o.sizes.push_back(size);
        pos = comma + 1;
      }
    } else {
      return usage(argv[0]);
    }
  }
  if (o.quick && !rounds_given) o.rounds = 3;
  if (!o.raw.empty() && ::access(o.raw.c_str(), X_OK) != 0) {
    die("no raw program at " + o.raw + " (build the nk_zenoh_bench_raw target, or pass --raw PATH or --no-raw)");
  }
  o.self = nk_testing::self_exe();
  nk_zenoh_bench::install_stop_handlers();
  return nk_zenoh_bench::run_driver(o);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nk_zenoh_bench: %s\n", e.what());
    return 1;
  }
}
