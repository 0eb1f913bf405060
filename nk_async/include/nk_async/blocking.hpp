// Blocking work off the runtime's workers.
//
// `spawn_blocking(f)` starts `f` at once on a process-wide pool of threads kept apart for calls
// that block (a 16 MiB put, a file write, a C library that sleeps), so that a runtime's workers
// keep serving timers and heartbeats meanwhile; awaiting the returned task gives `f`'s value as a
// `Result` (a callable returning `Result<U>` gives `Result<U>`, not nested). An exception thrown
// by `f` becomes an error of that result.
//
// The pool starts another thread whenever every thread is busy, up to kMaxBlockingThreads; beyond
// that, work waits in arrival order. A thread that stays idle for a while ends. The pool lives for
// the whole process.
//
// Cancelling or aborting the task that awaits the result (or never awaiting it) does not stop
// `f`: it runs to completion on its pool thread, and its result is dropped there. So `f` must
// own (capture by value) everything it uses.
#pragma once

#include "nk_async/oneshot.hpp"
#include "nk_async/runtime.hpp"

#include <cstddef>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace nk::async {

inline constexpr std::size_t kMaxBlockingThreads = 64;

namespace detail {

class BlockingJob {
 public:
  virtual ~BlockingJob() = default;
  virtual void run() = 0;
};

// Queues `job` on the pool. If no thread can be started for it (and none runs), the job is
// dropped unrun, which its awaiter sees as a refusal.
void submit_blocking(std::unique_ptr<BlockingJob> job);

// Threads the pool holds now, busy or idle.
std::size_t blocking_pool_threads();

template <typename R, typename F>
R call_blocking(F& f) noexcept {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      f();
      return R();
    } else {
      return R(f());
    }
  } catch (...) {
    return err("blocking work failed: {}", describe_exception(std::current_exception()));
  }
}

template <typename R, typename F>
class BlockingCall final : public BlockingJob {
 public:
  BlockingCall(F f, OneshotSender<R> tx) : f_(std::move(f)), tx_(std::move(tx)) {}
  void run() override {
    // Refused when the awaiter has gone: the result is dropped here, on the pool thread.
    (void)tx_.send(call_blocking<R>(f_));
  }

 private:
  F f_;
  OneshotSender<R> tx_;
};

template <typename R>
Task<R> await_blocking(OneshotReceiver<R> rx) {
  auto r = co_await rx.recv();
  if (!r.ok()) co_return err("blocking work could not start: no thread for it");
  co_return std::move(*r);
}

}  // namespace detail

template <typename F>
  requires std::invocable<F&>
auto spawn_blocking(F f) -> Task<typename detail::Flatten<std::invoke_result_t<F&>>::type> {
  using R = typename detail::Flatten<std::invoke_result_t<F&>>::type;
  auto [tx, rx] = oneshot<R>();
  detail::submit_blocking(std::make_unique<detail::BlockingCall<R, F>>(std::move(f), std::move(tx)));
  return detail::await_blocking(std::move(rx));
}

}  // namespace nk::async
