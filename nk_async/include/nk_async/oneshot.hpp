// One-shot channel: one value, once; the receiver learns if the sender was
// dropped without sending (used as a signal: "link lost", "registered").
#pragma once

#include "nk_async/channel.hpp"

namespace nk::async {

namespace detail {

template <typename T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sent = false;
  bool tx_gone = false;
  bool rx_gone = false;
  ParkQueue<Unit> waiters;
  bool done_locked() const { return sent || tx_gone; }
};

}  // namespace detail

template <typename T = std::monostate>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Never waits; safe from any thread. Fails with kChannelClosed when the
  // receiver is gone. The sender is spent afterwards either way.
  Result<void> send(T v = T{}) {
    auto st = std::move(st_);
    if (!st) return detail::closed_error();
    std::lock_guard lk(st->mutex);
    st->tx_gone = true;
    if (st->rx_gone) return detail::closed_error();
    st->value.emplace(std::move(v));
    st->sent = true;
    st->waiters.wake_all();
    return Result<void>();
  }
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->mutex);
    return st_->rx_gone;
  }

 private:
  void drop() {
    if (!st_) return;
    {
      std::lock_guard lk(st_->mutex);
      st_->tx_gone = true;
      st_->waiters.wake_all();
    }
    st_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

namespace detail {

// The receiving end. The receiver handle and a receive in progress share it, so moving (or
// dropping) the handle while a receive waits is harmless; the end closes when both are gone.
template <typename T>
class OneshotEnd {
 public:
  explicit OneshotEnd(std::shared_ptr<OneshotState<T>> st) : st_(std::move(st)) {}
  OneshotEnd(const OneshotEnd&) = delete;
  OneshotEnd& operator=(const OneshotEnd&) = delete;
  ~OneshotEnd() {
    std::optional<T> left;  // destroyed outside the lock
    std::lock_guard lk(st_->mutex);
    st_->rx_gone = true;
    left.swap(st_->value);
  }

  const std::shared_ptr<OneshotState<T>>& state() const { return st_; }

  // `closed` when the sender is gone without a value, or the value was taken.
  Received<T> try_recv() {
    std::lock_guard lk(st_->mutex);
    if (st_->value) {
      auto r = Received<T>::of(std::move(*st_->value));
      st_->value.reset();
      return r;
    }
    return st_->done_locked() ? Received<T>::closed() : Received<T>::empty();
  }

 private:
  std::shared_ptr<OneshotState<T>> st_;
};

}  // namespace detail

template <typename T = std::monostate>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st)
      : end_(std::make_shared<detail::OneshotEnd<T>>(std::move(st))) {}

  // The value, or kSenderDropped (kind Closed; kChannelClosed on an empty
  // receiver). Cancelling the wait keeps the value for a later recv. The
  // receiver may be moved while this waits.
  asio::awaitable<Result<T>> recv() {
    auto end = end_;
    if (!end) co_return detail::closed_error();
    auto st = end->state();
    for (;;) {
      co_await detail::throw_if_cancelled();
      auto r = end->try_recv();
      if (r.has_value()) co_return std::move(r).value();
      if (r.is_closed()) co_return Error(ErrorKind::Closed, kSenderDropped);
      auto wait =
          detail::park<detail::Unit>(st, &detail::OneshotState<T>::waiters, [st]() -> std::optional<detail::Unit> {
            if (st->done_locked()) return detail::Unit{};
            return std::nullopt;
          });
      co_await std::move(wait);
    }
  }

  // `closed` when the sender is gone without a value, the value was taken, or
  // the receiver is empty.
  Received<T> try_recv() { return end_ ? end_->try_recv() : Received<T>::closed(); }

 private:
  std::shared_ptr<detail::OneshotEnd<T>> end_;
};

template <typename T = std::monostate>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace nk::async
