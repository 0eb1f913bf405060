#include "nk_async/runtime.hpp"

#include <asio/error.hpp>

#include <cstdio>
#include <system_error>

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
        core->ctx.run();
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
