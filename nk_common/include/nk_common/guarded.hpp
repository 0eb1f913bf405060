// A value behind a read/write lock (`nk::Guarded`): readers share the lock, a writer holds it alone,
// and the value is reached only through a guard object or a function run under the lock.
//
// Rules for callers:
// - hold a guard only for a copy, an insert, a look-up or a short change: never across a wait on
//   the network or on a task, and never while taking another lock that a holder of this one takes;
// - `replace` hands the previous value back, so that its release (a channel end whose drop wakes
//   a task, a ship whose end waits for its threads) runs after the lock, in the caller;
// - with `Poisoning::On`, an exception that leaves a write guard's scope poisons the value for good:
//   no later holder sees a half-done change, and each holder checks `poisoned()` before using it.
#pragma once

#include <exception>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace nk {

enum class Poisoning { Off, On };

template <class T, Poisoning P = Poisoning::Off>
class Guarded {
 public:
  class ReadGuard;
  class WriteGuard;

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Shared access; other readers may hold it at the same time.
  [[nodiscard]] ReadGuard read() const { return ReadGuard(*this); }
  // Sole access.
  [[nodiscard]] WriteGuard write() { return WriteGuard(*this); }

  // Runs `f(const T&)` under the shared lock and returns its result.
  template <class F>
  decltype(auto) read(F&& f) const {
    auto guard = read();
    return std::forward<F>(f)(*guard);
  }
  // Runs `f(T&)` under the sole lock and returns its result.
  template <class F>
  decltype(auto) write(F&& f) {
    auto guard = write();
    return std::forward<F>(f)(*guard);
  }

  // A copy of the value, taken under the shared lock.
  T copy() const { return *read(); }
  // Puts `value` in and returns the previous one, which the caller releases after the lock.
  T replace(T value) {
    auto guard = write();
    return std::exchange(*guard, std::move(value));
  }

 private:
  mutable std::shared_mutex mu_;
  T value_{};
  bool poisoned_ = false;  // under mu_; stays false with Poisoning::Off
};

template <class T, Poisoning P>
class Guarded<T, P>::ReadGuard {
 public:
  const T& operator*() const { return owner_->value_; }
  const T* operator->() const { return &owner_->value_; }
  // A writer failed while holding the lock: the value may be half changed.
  bool poisoned() const { return owner_->poisoned_; }

 private:
  friend class Guarded;
  explicit ReadGuard(const Guarded& owner) : owner_(&owner), lock_(owner.mu_) {}

  const Guarded* owner_;
  std::shared_lock<std::shared_mutex> lock_;
};

template <class T, Poisoning P>
class Guarded<T, P>::WriteGuard {
 public:
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  ~WriteGuard() {
    if constexpr (P == Poisoning::On) {
      if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_) owner_->poisoned_ = true;
    }
  }

  T& operator*() const { return owner_->value_; }
  T* operator->() const { return &owner_->value_; }
  bool poisoned() const { return owner_->poisoned_; }
  // Lets go early (a refusal whose release must not run under the lock); the guard is spent then.
  void unlock() { lock_.unlock(); }

 private:
  friend class Guarded;
  explicit WriteGuard(Guarded& owner) : owner_(&owner), lock_(owner.mu_), uncaught_(std::uncaught_exceptions()) {}

  Guarded* owner_;
  std::unique_lock<std::shared_mutex> lock_;
  int uncaught_;
};

}  // namespace nk
