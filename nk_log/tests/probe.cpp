// A small program the logging tests start in a fresh process, so that install-once, the
// environment and terminal detection can be checked from the outside. It runs its arguments as a
// list of commands:
//   init                     the set-up every program does (quiet table, NK_LOG, default "info")
//   init-plain SOURCE        init::init(SOURCE, "info"): no quiet table
//   setenv NAME VALUE        change the environment between two set-ups
//   log LEVEL TARGET TEXT    one record through the facade
//   counted LEVEL TARGET     one record whose argument counts how often it is formatted
//   colour                   prints colour_stderr() to standard output
//   threads N M LEN          N threads log M records each, each record over LEN bytes long
// At the end it prints "formatted=K" to standard output.
#include "nk_log/format.hpp"
#include "nk_log/init.hpp"
#include "nk_log/log.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

std::atomic<int> g_formatted{0};

struct Counted {};

nk::log::Level level_of(std::string_view name) {
  if (name == "ERROR") return nk::log::Level::Error;
  if (name == "WARN") return nk::log::Level::Warn;
  if (name == "INFO") return nk::log::Level::Info;
  if (name == "DEBUG") return nk::log::Level::Debug;
  if (name == "TRACE") return nk::log::Level::Trace;
  std::fprintf(stderr, "probe: unknown level %.*s\n", static_cast<int>(name.size()), name.data());
  std::exit(2);
}

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(const Counted&, format_context& ctx) const {
    g_formatted.fetch_add(1);
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto need = [&](std::size_t i, std::size_t n) {
    if (i + n >= args.size()) {
      std::fprintf(stderr, "probe: missing arguments\n");
      std::exit(2);
    }
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view cmd = args[i];
    if (cmd == "init") {
      nk_log::init::init_filtered("Nerok", nk_log::init::FILTER_VARIABLE, "info", nk_log::init::QUIET_MODULES);
    } else if (cmd == "init-plain") {
      need(i, 1);
      nk_log::init::init(args[i + 1], "info");
      i += 1;
    } else if (cmd == "setenv") {
      need(i, 2);
      ::setenv(std::string(args[i + 1]).c_str(), std::string(args[i + 2]).c_str(), 1);
      i += 2;
    } else if (cmd == "log") {
      need(i, 3);
      NK_LOG(level_of(args[i + 1]), args[i + 2], "{}", args[i + 3]);
      i += 3;
    } else if (cmd == "counted") {
      need(i, 2);
      NK_LOG(level_of(args[i + 1]), args[i + 2], "{}", Counted{});
      i += 2;
    } else if (cmd == "colour") {
      std::printf("colour=%d\n", nk_log::format::colour_stderr() ? 1 : 0);
    } else if (cmd == "threads") {
      need(i, 3);
      const int n = std::atoi(std::string(args[i + 1]).c_str());
      const int m = std::atoi(std::string(args[i + 2]).c_str());
      const auto len = static_cast<std::size_t>(std::atol(std::string(args[i + 3]).c_str()));
      std::vector<std::thread> threads;
      for (int t = 0; t < n; ++t) {
        threads.emplace_back([t, m, len] {
          const std::string filler(len, static_cast<char>('a' + t % 26));
          for (int k = 0; k < m; ++k) NK_INFO("probe", "t{} k{} {}", t, k, filler);
        });
      }
      for (auto& th : threads) th.join();
      i += 3;
    } else {
      std::fprintf(stderr, "probe: unknown command %.*s\n", static_cast<int>(cmd.size()), cmd.data());
      return 2;
    }
  }
  std::printf("formatted=%d\n", g_formatted.load());
  return 0;
}
