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

#include "nk_async/detail/park.hpp"
#include "nk_async/errors.hpp"
#include "nk_common/result.hpp"
#include "nk_common/thread_role.hpp"

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <concepts>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace nk::async {

class Runtime;

// Every asynchronous operation of the system is one of these.
template <typename T = void>
using Task = asio::awaitable<T>;

namespace detail {

struct Core;
Core* current_core() noexcept;
std::shared_ptr<Runtime> runtime_of(Core* c);
void set_current_core(Core* c) noexcept;

// Marks the calling thread as running a runtime (a worker, or inside block_on), and the event
// loop it runs, whose home its parked waiters enrol with.
class CurrentScope {
 public:
  CurrentScope(Core* c, ParkHome* home) : prev_(current_core()), prev_home_(current_park_home()) {
    set_current_core(c);
    set_current_park_home(home);
  }
  ~CurrentScope() {
    set_current_core(prev_);
    set_current_park_home(prev_home_);
  }
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;

 private:
  Core* prev_;
  ParkHome* prev_home_;
};

std::string describe_exception(std::exception_ptr e);
bool is_operation_aborted(std::exception_ptr e);
void report_detached_failure(const Error& e);

using Strand = asio::strand<asio::io_context::executor_type>;

// What every task shares, whatever its result type.
class TaskControl : public std::enable_shared_from_this<TaskControl> {
 public:
  explicit TaskControl(std::optional<Strand> strand) : strand_(std::move(strand)) {}
  virtual ~TaskControl() = default;

  // From any thread. The cancellation signal may only be emitted on the task's
  // strand, so the abort is posted there; it cancels whatever the task waits on
  // (or, if it is running, its next wait).
  void abort() {
    if (abort_requested_.exchange(true)) return;
    std::optional<Strand> strand;
    {
      std::lock_guard lk(mutex);
      if (finished_ || !strand_) return;
      strand = strand_;
    }
    asio::post(*strand, [self = shared_from_this()] {
      {
        std::lock_guard lk(self->mutex);
        if (self->finished_) return;  // the signal's slot would point at a dead frame
      }
      self->signal_.emit(asio::cancellation_type::terminal);
    });
  }
  bool is_finished() const {
    std::lock_guard lk(mutex);
    return finished_;
  }
  bool is_finished_locked() const { return finished_; }
  bool abort_requested() const { return abort_requested_.load(); }
  asio::cancellation_slot slot() { return signal_.slot(); }
  void set_detached() {
    std::lock_guard lk(mutex);
    detached_ = true;
  }

  mutable std::mutex mutex;
  ParkQueue<Unit> joiners;

 protected:
  // A finished task lets go of its strand: the handle may outlive the runtime,
  // and a strand must not outlive its io_context.
  void release_strand_locked() { strand_.reset(); }

  bool finished_ = false;
  bool detached_ = false;

 private:
  std::atomic<bool> abort_requested_{false};
  std::optional<Strand> strand_;
  asio::cancellation_signal signal_;
};

template <typename T>
class TaskState final : public TaskControl {
 public:
  using TaskControl::TaskControl;
  using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;

  void finish(Result<T> r) {
    bool report = false;
    {
      std::lock_guard lk(mutex);
      if (finished_) return;
      finished_ = true;
      release_strand_locked();
      // An abort or a drop is how the owner ends a task, not a failure to report.
      report = detached_ && !r.ok() && !is_abort(r.error());
      if (report) report_detached_failure(r.error());
      result_.emplace(std::move(r));
      joiners.wake_all();
    }
  }
  // Under mutex, once finished.
  std::optional<Result<T>> take() {
    auto r = std::move(result_);
    result_.reset();
    return r;
  }

 private:
  std::optional<Result<T>> result_;
};

// co_spawn needs a default-constructible result (it passes T() with an
// exception); other results travel inside an optional.
template <typename T>
inline constexpr bool kWrapSpawned = !std::is_void_v<T> && !std::is_default_constructible_v<T>;

template <typename T>
asio::awaitable<std::optional<T>> wrap_spawned_impl(asio::awaitable<T> a) {
  co_return std::optional<T>(co_await std::move(a));
}
template <typename T>
auto wrap_spawned(asio::awaitable<T> a) {
  if constexpr (kWrapSpawned<T>)
    return wrap_spawned_impl(std::move(a));
  else
    return a;
}
template <typename T, typename V>
T unwrap_spawned(V&& v) {
  if constexpr (kWrapSpawned<T>)
    return std::move(*v);
  else
    return std::forward<V>(v);
}

// The co_spawn completion handler. If the runtime shuts down before the task
// ends, the handler is destroyed uncalled and the task ends as dropped, so a
// joiner never waits forever.
template <typename T>
class Completer {
 public:
  explicit Completer(std::shared_ptr<TaskState<T>> st) : st_(std::move(st)) {}
  Completer(Completer&&) noexcept = default;
  Completer& operator=(Completer&&) noexcept = default;
  ~Completer() {
    if (st_) st_->finish(Error(ErrorKind::Aborted, kTaskDropped));
  }

  template <typename... V>
  void operator()(std::exception_ptr e, V&&... v) {
    auto st = std::move(st_);
    if (!e) {
      if constexpr (std::is_void_v<T>)
        st->finish(Result<void>());
      else
        st->finish(Result<T>(unwrap_spawned<T>(std::forward<V>(v)...)));
    } else if (st->abort_requested() && is_operation_aborted(e)) {
      st->finish(Error(ErrorKind::Aborted, kTaskAborted));
    } else {
      st->finish(err("task failed: {}", describe_exception(e)));
    }
  }

 private:
  std::shared_ptr<TaskState<T>> st_;
};

template <typename A>
struct TaskValue;
template <typename T, typename E>
struct TaskValue<asio::awaitable<T, E>> {
  using type = T;
};

template <typename T>
struct Flatten {
  using type = Result<T>;
};
template <typename U>
struct Flatten<Result<U>> {
  using type = Result<U>;
};

}  // namespace detail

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

namespace detail {
struct Core {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::weak_ptr<Runtime> owner;
  std::shared_ptr<ParkHome> home = std::make_shared<ParkHome>();  // of the workers' loop
  explicit Core(int hint) : ctx(hint), guard(ctx.get_executor()) {}
};
// The event loop block_on runs on the calling thread: made by the thread's first block_on and
// kept until the thread ends, so a call costs no new loop (nor, with a timer, a new reactor).
struct HostLoop {
  asio::io_context ctx{1};
  // run_one waits for a wake-up from another thread instead of returning when nothing is ready.
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  std::shared_ptr<ParkHome> home = std::make_shared<ParkHome>();
  HostLoop() = default;
  HostLoop(const HostLoop&) = delete;
  HostLoop& operator=(const HostLoop&) = delete;
  // Coroutines still waiting when the thread ends are dropped with the loop.
  ~HostLoop() { home->close(); }
};
HostLoop& host_loop();

inline constexpr const char* kNestedBlockOn =
    "block_on called from a thread that already runs a runtime; await the operation instead";
inline constexpr const char* kBlockOnInCallback =
    "block_on called on a callback thread of the messaging layer; hand the work to a task instead";
}  // namespace detail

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
  while (!out->done) loop.ctx.run_one();
  auto failure = out->failure;
  if (failure) std::rethrow_exception(failure);
  if constexpr (std::is_void_v<T>)
    return Result<void>();
  else
    return std::move(*out->value);
}

namespace detail {
template <typename T>
JoinHandle<T> no_runtime_handle() {
  auto st = std::make_shared<TaskState<T>>(std::nullopt);
  st->finish(err("spawn called outside a runtime"));
  return JoinHandle<T>(std::move(st));
}
}  // namespace detail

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

}  // namespace nk::async
