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
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "children.hpp"
#include "driver.hpp"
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

std::string self_path() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) die("cannot read /proc/self/exe");
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

int main(int argc, char** argv) {
  // The roles, started by the driver: "responder|measurer PORT [--log-forwarding]".
  if (argc >= 3 && (std::strcmp(argv[1], "responder") == 0 || std::strcmp(argv[1], "measurer") == 0)) {
    int port = 0;
    bool forwarding = argc == 4 && std::strcmp(argv[3], "--log-forwarding") == 0;
    if (!parse_number(argv[2], port) || port <= 0 || port > 65535 || (argc == 4 && !forwarding) || argc > 4) {
      return usage(argv[0]);
    }
    if (argv[1][0] == 'r') nk_zenoh_bench::run_responder(port, forwarding);
    nk_zenoh_bench::run_measurer(port, forwarding);
    return 0;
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
  o.self = self_path();
  nk_zenoh_bench::install_stop_handlers();
  return nk_zenoh_bench::run_driver(o);
}
