#include "nk_async/runtime.hpp"

#include <asio/error.hpp>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace nk::async {

namespace detail {

namespace {
thread_local Core* t_core = nullptr;
thread_local ParkHome* t_park_home = nullptr;
}  // namespace

Core* current_core() noexcept { return t_core; }
void set_current_core(Core* c) noexcept { t_core = c; }
ParkHome* current_park_home() noexcept { return t_park_home; }

HostLoop& host_loop() {
  thread_local HostLoop loop;
  return loop;
}
void set_current_park_home(ParkHome* h) noexcept { t_park_home = h; }
std::shared_ptr<Runtime> runtime_of(Core* c) { return c ? c->owner.lock() : nullptr; }

namespace {

constexpr std::chrono::microseconds kDefaultIdlePoll{200};
constexpr long kMaxIdlePollUs = 10000;
constexpr int kBlockedPollFactor = 5;

// Polls `ctx` for up to `spin`; 0 when nothing became ready meanwhile.
std::size_t poll_for(asio::io_context& ctx, std::chrono::microseconds spin) {
  if (const std::size_t n = ctx.poll_one()) return n;
  if (spin.count() == 0) return 0;
  const auto until = std::chrono::steady_clock::now() + spin;
  while (!ctx.stopped() && std::chrono::steady_clock::now() < until) {
    if (const std::size_t n = ctx.poll_one()) return n;
    std::this_thread::yield();  // a thread with work on this core goes first
  }
  return 0;
}

// One idle worker at a time polls; the others sleep at once, so a busy runtime costs at most
// one core more than its work.
void run_worker(Core& core) {
  const auto spin = idle_poll();
  for (;;) {
    bool someone_polls = false;
    std::size_t n = 0;  // run_one below takes ready work at once; only the poller looks first
    if (spin.count() > 0 && core.polling.compare_exchange_strong(someone_polls, true)) {
      n = poll_for(core.ctx, spin);
      core.polling.store(false);
    }
    if (n == 0) n = core.ctx.run_one();
    if (n == 0 && core.ctx.stopped()) return;
  }
}

}  // namespace

std::optional<std::chrono::microseconds> parse_idle_poll(std::string_view text) {
  long us = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), us);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || us < 0 || us > kMaxIdlePollUs)
    return std::nullopt;
  return std::chrono::microseconds(us);
}

std::chrono::microseconds idle_poll() {
  static const std::chrono::microseconds value = [] {
    const char* text = std::getenv("NEROK_IDLE_POLL_US");
    if (text == nullptr) return kDefaultIdlePoll;
    if (auto parsed = parse_idle_poll(text)) return *parsed;
    // The value itself is not echoed: it may hold anything, terminal controls included.
    std::fprintf(stderr,
                 "nk_async: NEROK_IDLE_POLL_US is not a whole number of microseconds from 0 to %ld; using %lld\n",
                 kMaxIdlePollUs, static_cast<long long>(kDefaultIdlePoll.count()));
    return kDefaultIdlePoll;
  }();
  return value;
}

std::size_t run_one_polling(asio::io_context& ctx) {
  // A thread blocked in block_on has nothing else to do until its call ends, and the answers it
  // waits for (a routing answer, an acknowledgement) take 200-500 us: caught awake, each saves
  // the sleep's wake-up, paid on both sides of the hop (35-50 us each on a virtual machine).
  // Still bounded, since the wait may be for a peer that takes seconds.
  if (const std::size_t n = poll_for(ctx, kBlockedPollFactor * idle_poll())) return n;
  return ctx.run_one();
}

std::string describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

bool is_operation_aborted(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& x) {
    return x.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Nobody will join a detached task, so its failure would otherwise vanish.
void report_detached_failure(const Error& e) { std::fprintf(stderr, "nk_async: detached %s\n", e.message.c_str()); }

}  // namespace detail

Result<std::shared_ptr<Runtime>> Runtime::create(std::size_t workers) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  std::shared_ptr<Runtime> rt(new Runtime());
  rt->core_ = std::make_shared<detail::Core>(static_cast<int>(workers));
  rt->core_->owner = rt;
  try {
    rt->threads_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
      // Each worker keeps the core alive until it leaves run(), so a runtime
      // released from one of its own tasks does not pull the loop from under it.
      rt->threads_.emplace_back([core = rt->core_] {
        detail::CurrentScope scope(core.get(), core->home.get());
        detail::run_worker(*core);
      });
    }
  } catch (const std::exception& e) {
    return err("Could not start runtime worker threads: {}", e.what());
  }
  return rt;
}

Runtime::~Runtime() {
  core_->guard.reset();
  core_->ctx.stop();
  for (auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else if (t.joinable())
      t.join();
  }
  // Tasks parked on channels and locks that outlive this runtime are dropped with their waits:
  // their coroutines are unwound when the loop is destroyed (joiners see kTaskDropped), and a
  // later wake-up finds nobody to post to.
  core_->home->close();
}

std::shared_ptr<Runtime> Runtime::current() { return detail::runtime_of(detail::current_core()); }

}  // namespace nk::async

#include "nk_async/select.hpp"

#include <random>

namespace nk::async::detail {

std::size_t select_random(std::size_t bound) {
  thread_local std::minstd_rand rng(std::random_device{}());
  return std::uniform_int_distribution<std::size_t>(0, bound - 1)(rng);
}

}  // namespace nk::async::detail
