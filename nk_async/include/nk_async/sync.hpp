// Asynchronous semaphore, mutex and read/write lock.
//
// All three share one fair core: waiters queue in arrival order and permits are
// handed directly to the head of the queue, so a newcomer never overtakes a
// waiter (no barging), and a large request at the head (a writer) holds back
// the small ones behind it (readers). What is handed over is an owning object
// (permit, guard); if its waiter was cancelled meanwhile, the object is dropped
// and the permits go on to the next waiter, so nothing leaks.
//
// The objects are shared by handle internally: guards and permits keep the
// state alive, so they may outlive the Semaphore/Mutex/RwLock that issued them
// and may be moved into other tasks.
#pragma once

#include "nk_async/detail/park.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace nk::async {

namespace detail {

class SemState;

// Permits taken from a SemState; given back when destroyed.
class Grant {
 public:
  Grant() = default;
  Grant(std::shared_ptr<SemState> st, std::size_t n) : st_(std::move(st)), n_(n) {}
  Grant(Grant&& o) noexcept : st_(std::move(o.st_)), n_(std::exchange(o.n_, 0)) {}
  Grant& operator=(Grant&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  Grant(const Grant&) = delete;
  Grant& operator=(const Grant&) = delete;
  ~Grant() { release(); }

  bool valid() const { return st_ != nullptr; }
  std::size_t count() const { return n_; }
  inline void release();
  // Keeps the permits out of the semaphore for good (e.g. a queued message
  // that occupies a channel slot until the receiver takes it).
  void forget() {
    st_.reset();
    n_ = 0;
  }

 private:
  std::shared_ptr<SemState> st_;
  std::size_t n_ = 0;
};

class SemState : public std::enable_shared_from_this<SemState> {
 public:
  explicit SemState(std::size_t permits) : permits_(permits) {}

  std::mutex mutex;
  ParkQueue<Grant> waiters;

  // Fails while others wait, so the queue order holds.
  std::optional<Grant> try_acquire_locked(std::size_t n) {
    if (closed_ || !waiters.empty() || permits_ < n) return std::nullopt;
    permits_ -= n;
    return Grant(shared_from_this(), n);
  }
  std::optional<Grant> try_acquire(std::size_t n) {
    std::lock_guard lk(mutex);
    return try_acquire_locked(n);
  }
  // An invalid (empty) Grant means the semaphore was closed.
  asio::awaitable<Grant> acquire(std::size_t n) {
    if (auto g = try_acquire(n)) co_return std::move(*g);
    auto self = shared_from_this();
    auto wait = park<Grant>(
        self, &SemState::waiters,
        [self, n]() -> std::optional<Grant> {
          if (self->closed_) return Grant();
          return self->try_acquire_locked(n);
        },
        n, [](SemState& s) { s.hand_out_locked(); });
    co_return co_await std::move(wait);
  }
  void release(std::size_t n) {
    std::lock_guard lk(mutex);
    permits_ += n;
    hand_out_locked();
  }
  // Wakes every waiter with an empty Grant; later acquires fail at once.
  void close() {
    std::lock_guard lk(mutex);
    closed_ = true;
    waiters.wake_all();
  }
  std::size_t available() {
    std::lock_guard lk(mutex);
    return permits_;
  }

  void hand_out_locked() {
    while (!waiters.empty() && waiters.front().arg <= permits_) {
      std::size_t n = waiters.front().arg;
      permits_ -= n;
      waiters.pop_front()->complete({}, Grant(shared_from_this(), n));
    }
  }

 private:
  std::size_t permits_;
  bool closed_ = false;
};

inline void Grant::release() {
  if (st_) {
    auto st = std::move(st_);
    st->release(std::exchange(n_, 0));
  }
}

template <typename T>
struct Guarded : SemState {
  template <typename... A>
  explicit Guarded(std::size_t permits, A&&... a) : SemState(permits), value(std::forward<A>(a)...) {}
  T value;
};

}  // namespace detail

// Owned permits of a Semaphore; dropping it gives them back.
using SemaphorePermit = detail::Grant;

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : st_(std::make_shared<detail::SemState>(permits)) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1) { return st_->try_acquire(n); }
  // Waits in arrival order; a request larger than the semaphore ever holds waits
  // forever (bound it with `timeout`). Throws operation_aborted when cancelled.
  asio::awaitable<SemaphorePermit> acquire(std::size_t n = 1) { return st_->acquire(n); }
  void add_permits(std::size_t n) { st_->release(n); }
  std::size_t available_permits() { return st_->available(); }

 private:
  std::shared_ptr<detail::SemState> st_;
};

template <typename T>
class MutexGuard {
 public:
  MutexGuard() = default;
  MutexGuard(detail::Grant g, T* v) : g_(std::move(g)), v_(v) {}
  T& operator*() const { return *v_; }
  T* operator->() const { return v_; }
  explicit operator bool() const { return g_.valid(); }
  // Releases early (the guard is empty afterwards).
  void unlock() {
    g_.release();
    v_ = nullptr;
  }

 private:
  detail::Grant g_;
  T* v_ = nullptr;
};

// First-come-first-served lock around a T; hold it across waits only where the
// whole wait must be exclusive (e.g. a registration attempt).
template <typename T = std::monostate>
class Mutex {
 public:
  template <typename... A>
  explicit Mutex(A&&... a) : st_(std::make_shared<detail::Guarded<T>>(1, std::forward<A>(a)...)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Throws operation_aborted when cancelled; a cancelled waiter never ends up
  // holding the lock.
  asio::awaitable<MutexGuard<T>> lock() {
    auto st = st_;
    auto g = co_await st->acquire(1);
    co_return MutexGuard<T>(std::move(g), &st->value);
  }
  std::optional<MutexGuard<T>> try_lock() {
    auto g = st_->try_acquire(1);
    if (!g) return std::nullopt;
    return MutexGuard<T>(std::move(*g), &st_->value);
  }

 private:
  std::shared_ptr<detail::Guarded<T>> st_;
};

template <typename T>
class ReadGuard {
 public:
  ReadGuard() = default;
  ReadGuard(detail::Grant g, const T* v) : g_(std::move(g)), v_(v) {}
  const T& operator*() const { return *v_; }
  const T* operator->() const { return v_; }
  explicit operator bool() const { return g_.valid(); }

 private:
  detail::Grant g_;
  const T* v_ = nullptr;
};

template <typename T>
using WriteGuard = MutexGuard<T>;

// Many readers or one writer, in arrival order: a waiting writer holds back
// readers that come after it, so writers are not starved.
template <typename T = std::monostate>
class RwLock {
 public:
  static constexpr std::size_t kMaxReaders = std::numeric_limits<std::uint32_t>::max();

  template <typename... A>
  explicit RwLock(A&&... a) : st_(std::make_shared<detail::Guarded<T>>(kMaxReaders, std::forward<A>(a)...)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  asio::awaitable<ReadGuard<T>> read() {
    auto st = st_;
    auto g = co_await st->acquire(1);
    co_return ReadGuard<T>(std::move(g), &st->value);
  }
  asio::awaitable<WriteGuard<T>> write() {
    auto st = st_;
    auto g = co_await st->acquire(kMaxReaders);
    co_return WriteGuard<T>(std::move(g), &st->value);
  }
  std::optional<ReadGuard<T>> try_read() {
    auto g = st_->try_acquire(1);
    if (!g) return std::nullopt;
    return ReadGuard<T>(std::move(*g), &st_->value);
  }
  std::optional<WriteGuard<T>> try_write() {
    auto g = st_->try_acquire(kMaxReaders);
    if (!g) return std::nullopt;
    return WriteGuard<T>(std::move(*g), &st_->value);
  }

 private:
  std::shared_ptr<detail::Guarded<T>> st_;
};

}  // namespace nk::async
