// Machinery of the task runtime (nk_async/runtime.hpp): task state shared by a task, its
// handles and its completion handler; the runtime's core; the event loop of block_on callers.
// Internals: use the API of nk_async/runtime.hpp.
#pragma once

#include "nk_async/detail/park.hpp"
#include "nk_async/errors.hpp"
#include "nk_common/result.hpp"

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace nk::async {

class Runtime;
template <typename T>
class JoinHandle;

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

struct Core {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::atomic<bool> polling{false};  // an idle worker polls before it sleeps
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

// How long an idle thread of a runtime polls for work before it sleeps (NEROK_IDLE_POLL_US,
// default 200 us, 0 turns it off): waking a sleeping thread costs tens of microseconds, about
// as much as the hop between two tasks it ends. Read once per process.
std::chrono::microseconds idle_poll();
// NEROK_IDLE_POLL_US's value: a whole number of microseconds from 0 to 10000, else nothing.
std::optional<std::chrono::microseconds> parse_idle_poll(std::string_view text);
// Runs one handler of `ctx` for a thread blocked in block_on, polling first for five times the
// idle time. Returns what run_one returns
// (0 once the loop has stopped).
std::size_t run_one_polling(asio::io_context& ctx);

inline constexpr const char* kNestedBlockOn =
    "block_on called from a thread that already runs a runtime; await the operation instead";
inline constexpr const char* kBlockOnInCallback =
    "block_on called on a callback thread of the messaging layer; hand the work to a task instead";

// A handle whose task could not start: spawn called on a thread without a runtime.
template <typename T>
JoinHandle<T> no_runtime_handle();

}  // namespace detail
}  // namespace nk::async
