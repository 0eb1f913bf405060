// Cancellation token: a shared flag that tasks watch to end themselves
// (a ship's shutdown). Copies share the flag. A child token is cancelled with
// its parent but can be cancelled alone.
#pragma once

#include "nk_async/detail/park.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <vector>

namespace nk::async {

class CancellationToken {
  struct State {
    std::mutex mutex;
    bool cancelled = false;
    detail::ParkQueue<detail::Unit> waiters;
    std::vector<std::weak_ptr<State>> children;
  };

 public:
  CancellationToken() : st_(std::make_shared<State>()) {}
  // A token is never empty: moving one copies it, so the moved-from token still
  // shares the flag it had.
  CancellationToken(const CancellationToken&) = default;
  CancellationToken& operator=(const CancellationToken&) = default;
  CancellationToken(CancellationToken&& o) noexcept : st_(o.st_) {}
  CancellationToken& operator=(CancellationToken&& o) noexcept {
    st_ = o.st_;
    return *this;
  }

  // Idempotent; safe from any thread; wakes every `cancelled()` waiter and
  // cancels every child.
  void cancel() const { cancel_state(st_); }
  bool is_cancelled() const {
    std::lock_guard lk(st_->mutex);
    return st_->cancelled;
  }
  // Completes once cancelled. Throws operation_aborted when the wait itself is
  // cancelled.
  asio::awaitable<void> cancelled() const {
    auto st = st_;
    auto wait = detail::park<detail::Unit>(st, &State::waiters, [st]() -> std::optional<detail::Unit> {
      if (st->cancelled) return detail::Unit{};
      return std::nullopt;
    });
    co_await std::move(wait);
  }
  CancellationToken child_token() const {
    CancellationToken child;
    std::lock_guard lk(st_->mutex);
    if (st_->cancelled) {
      child.st_->cancelled = true;
    } else {
      std::erase_if(st_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      st_->children.push_back(child.st_);
    }
    return child;
  }

 private:
  static void cancel_state(const std::shared_ptr<State>& st) {
    std::vector<std::weak_ptr<State>> children;
    {
      std::lock_guard lk(st->mutex);
      if (st->cancelled) return;
      st->cancelled = true;
      st->waiters.wake_all();
      children.swap(st->children);
    }
    for (auto& w : children)
      if (auto c = w.lock()) cancel_state(c);
  }

  std::shared_ptr<State> st_;
};

}  // namespace nk::async
