// What one rat_init/rat_deinit cycle leaves on the heap, beside what one bare session of the
// messaging layer leaves when it is opened, connected and closed, and when it is also used as a
// ship's session is: all against the example coordinator, in a fresh private network namespace (ships with the
// default configuration, as the README's set-up runs them). Prints the heap in use (glibc's count of
// allocated bytes, which the Rust binding's allocations are part of) and the resident memory every
// tenth of the run, then the growth per cycle after the first tenth (warm-up: the layer's
// process-wide runtimes and caches are made once).
//
//   nk_rat_cycles [CYCLES]        default 300 cycles of each kind
#include <nk_bench/private_run.hpp>
#include <nk_bench/proc.hpp>
#include <nk_rat/rat.h>
#include <nk_sea/network.hpp>
#include <nk_testing/child.hpp>
#include <nk_zenoh/zenoh.hpp>

#include <fmt/format.h>

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

long heap_bytes() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<long>(m.uordblks + m.hblkhd);
}

// Runs `cycle` `cycles` times, printing heap and resident memory every tenth; returns the heap
// growth per cycle after the first tenth, in bytes.
double measure(const char* what, long cycles, const std::function<void(long)>& cycle) {
  fmt::print("{}\n  {:>7}  {:>12}  {:>10}\n", what, "cycles", "heap bytes", "RSS KiB");
  const long step = std::max(1L, cycles / 10);
  long warm_heap = 0;
  long warm_at = 0;
  for (long i = 1; i <= cycles; ++i) {
    cycle(i);
    if (i % step == 0 || i == cycles) {
      malloc_trim(0);
      const long heap = heap_bytes();
      fmt::print("  {:>7}  {:>12}  {:>10}\n", i, heap, nk_bench::status_kib(0, "VmRSS"));
      std::fflush(stdout);
      if (warm_at == 0) {
        warm_heap = heap;
        warm_at = i;
      }
    }
  }
  if (cycles <= warm_at) return 0;
  return static_cast<double>(heap_bytes() - warm_heap) / static_cast<double>(cycles - warm_at);
}

// A session of the ship's configuration, opened, connected to the coordinator's router and closed,
// without any declaration.
void open_close_cycle() {
  constexpr bool kCoordinatorRole = false;
  auto session = nk_sea::network::open_zenoh_session(kCoordinatorRole);
  if (!session) throw std::runtime_error("cannot open a session: " + session.error().message);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (session->routers().value_or(std::vector<std::string>{}).empty()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the session never reached the router");
    std::this_thread::sleep_for(1ms);
  }
  (void)session->close();
}

// A ship's session as Client::init and a registration use it: opened with the ship's
// configuration, a queryable, two subscribers and two publishers, then closed and released.
void bare_session_cycle() {
  constexpr bool kCoordinatorRole = false;
  auto session = nk_sea::network::open_zenoh_session(kCoordinatorRole);
  if (!session) throw std::runtime_error("cannot open a session: " + session.error().message);
  auto q = session->declare_queryable("nerok/0/data/cycler", [](nk::zenoh::Query) {});
  auto s1 = session->declare_subscriber("nerok/0/data/cycler", [](nk::zenoh::Sample) {});
  auto s2 = session->declare_subscriber("nerok/0/coord/clients/cycler", [](nk::zenoh::Sample) {});
  auto p1 = session->declare_publisher("nerok/0/heartbeat/clients/cycler/coord");
  auto p2 = session->declare_publisher("nerok/0/clients/cycler/coord");
  if (!q || !s1 || !s2 || !p1 || !p2) throw std::runtime_error("a declaration was refused");
  (void)p1->put(nk::zenoh::as_bytes("x"));
  (void)session->close();
}

void rat_cycle(long i) {
  if (rat_init("cycler", 0) != RAT_OK) throw std::runtime_error(fmt::format("rat_init failed in cycle {}", i));
  if (rat_deinit() != RAT_OK) throw std::runtime_error(fmt::format("rat_deinit failed in cycle {}", i));
}

int inside(long cycles) {
  const nk_testing::ChildOptions quiet{.unset_env = {"NEROK_*", "NK_LOG*", "RUST_LOG"},
                                       .stderr_to = nk_testing::StderrTo::Pipe};
  nk_testing::Child coordinator({COORDINATOR}, quiet);
  if (!coordinator.expect_line("ready", 20s)) throw std::runtime_error("no coordinator: " + coordinator.err());
  ::unsetenv("NEROK_COORD_ADDR");

  const double opened =
      measure("session of the messaging layer opened, connected and closed", cycles, [](long) { open_close_cycle(); });
  const double bare = measure("session of the messaging layer used as a ship's (open, declare, close)", cycles,
                              [](long) { bare_session_cycle(); });
  const double rat = measure("rat_init + rat_deinit", cycles, rat_cycle);
  fmt::print(
      "\nheap growth per cycle after warm-up: session opened, connected and closed {:.0f} B, "
      "used as a ship's {:.0f} B, rat_init + rat_deinit {:.0f} B\n",
      opened, bare, rat);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc >= 2 && std::string(argv[1]) == "inside") return inside(argc >= 3 ? std::stol(argv[2]) : 300);
    const std::string cycles = argc >= 2 ? argv[1] : "300";
    std::vector<std::string> args = {"/proc/self/exe", "inside", cycles};
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) args[0] = std::string(self, static_cast<std::size_t>(n));
    nk_bench::run_in_private_network(args, 120s);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nk_rat_cycles: %s\n", e.what());
    return 1;
  }
}
