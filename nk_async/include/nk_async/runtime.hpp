// The process's task runtime: a pool of worker threads over one io_context.
//
// Tasks are coroutines (`asio::awaitable<T>`). Each spawned task runs on its own
// strand, so one task never runs on two threads at once and an abort (which must
// be delivered on the task's own executor) is serialised with the task's code.
//
// `block_on` runs a coroutine on the *calling* thread, on that thread's own event
// loop (kept from one call to the next), so several host threads can block at
// once on a runtime with a single worker: each drives its own coroutine, and only
// what it spawns goes to the workers.
#pragma once

#include "nk_async/detail/runtime.hpp"
#include "nk_async/errors.hpp"
#include "nk_common/result.hpp"
#include "nk_common/thread_role.hpp"

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <concepts>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace nk::async {

// Every asynchronous operation of the system is one of these.
template <typename T = void>
using Task = asio::awaitable<T>;

// Stops one task; copyable, kept where a task must be stopped later by someone
// who does not wait for it (e.g. a map of monitors).
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskControl> c) : c_(std::move(c)) {}
  void abort() const {
    if (c_) c_->abort();
  }
  bool is_finished() const { return !c_ || c_->is_finished(); }

 private:
  std::shared_ptr<detail::TaskControl> c_;
};

// Owner's view of a spawned task. Dropping it detaches the task (it keeps
// running); `abort` stops it at its current or next wait.
template <typename T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& o) noexcept {
    if (this != &o) {
      detach();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle() { detach(); }

  bool valid() const { return st_ != nullptr; }
  void abort() const {
    if (st_) st_->abort();
  }
  bool is_finished() const { return !st_ || st_->is_finished(); }
  AbortHandle abort_handle() const { return AbortHandle(st_); }

  // Waits for the task's end: its value, or an error if it was aborted or its
  // runtime shut down (both `is_abort`), or it threw. The result can be taken once.
  // Cancelling the wait leaves the task and its result untouched.
  asio::awaitable<Result<T>> join() {
    auto st = st_;
    if (!st) co_return Error(ErrorKind::Invalid, "join on an empty task handle");
    std::shared_ptr<detail::TaskControl> ctl = st;
    for (;;) {
      co_await detail::throw_if_cancelled();
      {
        std::lock_guard lk(st->mutex);
        if (st->is_finished_locked()) {
          auto r = st->take();
          if (!r) co_return Error(ErrorKind::Invalid, "task result already taken");
          co_return std::move(*r);
        }
      }
      auto wait = detail::park<detail::Unit>(ctl, &detail::TaskControl::joiners, [st]() -> std::optional<detail::Unit> {
        if (st->is_finished_locked()) return detail::Unit{};
        return std::nullopt;
      });
      co_await std::move(wait);
    }
  }

  void detach() {
    if (st_) st_->set_detached();
    st_.reset();
  }

 private:
  std::shared_ptr<detail::TaskState<T>> st_;
};

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  // `workers` 0 means one per hardware thread.
  static Result<std::shared_ptr<Runtime>> create(std::size_t workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Destroying a runtime stops its workers and drops its unfinished tasks,
  // also those waiting on a channel, lock or token that outlives the runtime:
  // they are taken off its queue and unwound (destructors of their locals run),
  // their joiners see kTaskDropped (`is_abort`), and a later send or unlock
  // reaches nobody.

  // The runtime the calling thread runs for (a worker, or a block_on caller);
  // null on other threads.
  static std::shared_ptr<Runtime> current();
  // True on a worker thread or inside block_on: blocking here would stall tasks.
  static bool in_runtime_thread() noexcept { return detail::current_core() != nullptr; }

  std::size_t workers() const { return threads_.size(); }
  asio::io_context::executor_type executor() const;

  template <typename T>
  JoinHandle<T> spawn(asio::awaitable<T> task) {
    auto strand = asio::make_strand(executor());
    auto st = std::make_shared<detail::TaskState<T>>(strand);
    asio::co_spawn(strand, detail::wrap_spawned(std::move(task)),
                   asio::bind_cancellation_slot(st->slot(), detail::Completer<T>(st)));
    return JoinHandle<T>(std::move(st));
  }

  // Spawns a callable that returns a task, e.g. a lambda with captures. The
  // callable lives as long as the task runs, so its captures stay valid (a
  // lambda called on the spot, `spawn([p]() -> Task<> {...}())`, dies before its
  // coroutine runs and must not capture).
  template <typename F>
    requires std::invocable<F&>
  auto spawn(F f) -> JoinHandle<typename detail::TaskValue<std::invoke_result_t<F&>>::type> {
    using T = typename detail::TaskValue<std::invoke_result_t<F&>>::type;
    auto strand = asio::make_strand(executor());
    auto st = std::make_shared<detail::TaskState<T>>(strand);
    auto done = asio::bind_cancellation_slot(st->slot(), detail::Completer<T>(st));
    if constexpr (detail::kWrapSpawned<T>) {
      auto wrapped = [f = std::move(f)]() mutable -> asio::awaitable<std::optional<T>> {
        co_return std::optional<T>(co_await f());
      };
      asio::co_spawn(strand, std::move(wrapped), std::move(done));
    } else {
      asio::co_spawn(strand, std::move(f), std::move(done));
    }
    return JoinHandle<T>(std::move(st));
  }

  // Runs `task` to completion on the calling thread and returns its value; a
  // task returning Result<U> gives Result<U> (not nested). Refused with an error
  // on a thread that already runs a runtime, and on a callback thread of the
  // messaging layer (`nk::in_messaging_callback()`): blocking there could wait
  // for the very thread that blocks.
  // An exception thrown by the task propagates to the caller. The calling
  // thread's loop is kept between calls: a coroutine the task started and did
  // not wait for goes on during the thread's next block_on, and is dropped when
  // the thread ends.
  template <typename T>
  typename detail::Flatten<T>::type block_on(asio::awaitable<T> task);

 private:
  Runtime() = default;
  detail::Core* core() const { return core_.get(); }

  std::shared_ptr<detail::Core> core_;
  std::vector<std::thread> threads_;
};

// Spawns onto the runtime of the calling thread (a task, or a block_on caller).
// Without one the handle reports an error at once.
template <typename T>
JoinHandle<T> spawn(asio::awaitable<T> task) {
  if (auto rt = Runtime::current()) return rt->spawn(std::move(task));
  return detail::no_runtime_handle<T>();
}

template <typename F>
  requires std::invocable<F&>
auto spawn(F f) -> JoinHandle<typename detail::TaskValue<std::invoke_result_t<F&>>::type> {
  using T = typename detail::TaskValue<std::invoke_result_t<F&>>::type;
  if (auto rt = Runtime::current()) return rt->spawn(std::move(f));
  return detail::no_runtime_handle<T>();
}

// ---- Implementation ----

inline asio::io_context::executor_type Runtime::executor() const { return core_->ctx.get_executor(); }

template <typename T>
typename detail::Flatten<T>::type Runtime::block_on(asio::awaitable<T> task) {
  if (in_runtime_thread()) return Error(detail::kNestedBlockOn);
  if (in_messaging_callback()) return Error(detail::kBlockOnInCallback);
  auto& loop = detail::host_loop();
  auto core = core_;  // the task may drop the last handle of this runtime
  detail::CurrentScope scope(core.get(), loop.home.get());
  // Shared with the completion handler: should a foreign handler throw out of run_one, the
  // handler may still run during a later block_on of this thread.
  struct Outcome {
    bool done = false;
    std::exception_ptr failure;
    std::optional<typename detail::TaskState<T>::Stored> value;
  };
  auto out = std::make_shared<Outcome>();
  asio::co_spawn(loop.ctx, detail::wrap_spawned(std::move(task)), [out](std::exception_ptr e, auto&&... v) {
    out->failure = e;
    if (!e) {
      if constexpr (std::is_void_v<T>)
        out->value.emplace();
      else
        out->value.emplace(detail::unwrap_spawned<T>(std::forward<decltype(v)>(v)...));
    }
    out->done = true;
  });
  // Only until our task is done: anything else left on the loop (a coroutine it
  // started and did not wait for) goes on during this thread's next block_on.
  while (!out->done) detail::run_one_polling(loop.ctx);
  auto failure = out->failure;
  if (failure) std::rethrow_exception(failure);
  if constexpr (std::is_void_v<T>)
    return Result<void>();
  else
    return std::move(*out->value);
}

template <typename T>
JoinHandle<T> detail::no_runtime_handle() {
  auto st = std::make_shared<TaskState<T>>(std::nullopt);
  st->finish(err("spawn called outside a runtime"));
  return JoinHandle<T>(std::move(st));
}

}  // namespace nk::async
