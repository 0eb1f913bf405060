// Broadcast channel: every receiver sees every message sent after it subscribed.
//
// The channel keeps the last `capacity` messages. Sending never waits: a
// receiver that falls further behind loses the oldest ones and is told how many
// it missed (a `lagged` result), then continues with the oldest still kept.
// A kept message is released as soon as every receiver has taken it.
#pragma once

#include "nk_async/channel.hpp"

#include <algorithm>
#include <vector>

namespace nk::async {

namespace detail {

template <typename T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap), ring(cap), remaining(cap, 0) {}

  std::mutex mutex;
  const std::size_t capacity;
  std::vector<std::optional<T>> ring;
  std::vector<std::size_t> remaining;  // receivers yet to take each kept message
  std::uint64_t head = 0;              // sequence number of the next message
  std::size_t senders = 1;
  std::size_t receivers = 0;
  ParkQueue<Unit> waiters;

  std::uint64_t oldest() const { return head > capacity ? head - capacity : 0; }
  void last_sender_gone_locked() { waiters.wake_all(); }
};

}  // namespace detail

namespace detail {

// One receiver's place in the channel. The receiver handle and a receive in progress share it, so
// moving (or dropping) the handle while a receive waits is harmless: the receive goes on from the
// same place, and the place is given up when both are gone.
template <typename T>
class BroadcastCursor {
 public:
  BroadcastCursor(std::shared_ptr<BroadcastState<T>> st, std::uint64_t next) : st_(std::move(st)), next_(next) {}
  BroadcastCursor(const BroadcastCursor&) = delete;
  BroadcastCursor& operator=(const BroadcastCursor&) = delete;
  ~BroadcastCursor() {
    std::vector<T> released;  // destroyed outside the lock
    std::lock_guard lk(st_->mutex);
    --st_->receivers;
    for (std::uint64_t s = std::max(next_, st_->oldest()); s < st_->head; ++s) {
      std::size_t i = s % st_->capacity;
      if (--st_->remaining[i] == 0) {
        released.push_back(std::move(*st_->ring[i]));
        st_->ring[i].reset();
      }
    }
  }

  const std::shared_ptr<BroadcastState<T>>& state() const { return st_; }
  // Under the state's mutex.
  bool readable_locked() const { return st_->head != next_ || st_->senders == 0; }

  Received<T> try_recv() {
    std::lock_guard lk(st_->mutex);
    if (next_ < st_->oldest()) {
      std::uint64_t missed = st_->oldest() - next_;
      next_ = st_->oldest();
      return Received<T>::lagged(missed);
    }
    if (next_ == st_->head) return st_->senders == 0 ? Received<T>::closed() : Received<T>::empty();
    std::size_t i = next_ % st_->capacity;
    ++next_;
    if (--st_->remaining[i] == 0) {  // the last taker gets the kept copy itself
      auto r = Received<T>::of(std::move(*st_->ring[i]));
      st_->ring[i].reset();
      return r;
    }
    return Received<T>::of(*st_->ring[i]);
  }

 private:
  std::shared_ptr<BroadcastState<T>> st_;
  std::uint64_t next_;  // under the state's mutex
};

}  // namespace detail

template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  // Takes over one count of `st->receivers`.
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st, std::uint64_t next)
      : c_(std::make_shared<detail::BroadcastCursor<T>>(std::move(st), next)) {}

  // A value, `lagged` (with the number missed), or `closed` once every sender
  // is gone and nothing is left (at once on an empty receiver). Cancelling
  // takes nothing. The receiver may be moved while this waits.
  asio::awaitable<Received<T>> recv() {
    auto c = c_;
    if (!c) co_return Received<T>::closed();
    auto st = c->state();
    for (;;) {
      co_await detail::throw_if_cancelled();
      auto r = c->try_recv();
      if (!r.is_empty()) co_return r;
      auto wait =
          detail::park<detail::Unit>(st, &detail::BroadcastState<T>::waiters, [c]() -> std::optional<detail::Unit> {
            if (c->readable_locked()) return detail::Unit{};
            return std::nullopt;
          });
      co_await std::move(wait);
    }
  }

  Received<T> try_recv() { return c_ ? c_->try_recv() : Received<T>::closed(); }

  // Another receiver at the current end of the channel. Throws nk::Fault on an
  // empty receiver, which has no channel to join.
  BroadcastReceiver resubscribe() const {
    if (!c_) fault("resubscribe on an empty broadcast receiver (default-constructed or moved from)");
    return subscribe_to(c_->state());
  }

 private:
  template <typename>
  friend class BroadcastSender;
  static BroadcastReceiver subscribe_to(const std::shared_ptr<detail::BroadcastState<T>>& st) {
    std::uint64_t head;
    {
      std::lock_guard lk(st->mutex);
      ++st->receivers;
      head = st->head;
    }
    return BroadcastReceiver(st, head);
  }

  std::shared_ptr<detail::BroadcastCursor<T>> c_;
};

template <typename T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> st) : st_(std::move(st)) {}

  bool valid() const { return static_cast<bool>(st_); }

  // Never waits; safe from any thread. Returns how many receivers will see the
  // message, or kNoReceivers (kind Closed; also on an empty sender; the message
  // is dropped).
  Result<std::size_t> send(T v) {
    if (!st_) return Error(ErrorKind::Closed, kNoReceivers);
    std::optional<T> overwritten;
    std::lock_guard lk(st_->mutex);
    if (st_->receivers == 0) return Error(ErrorKind::Closed, kNoReceivers);
    std::size_t i = st_->head % st_->capacity;
    overwritten = std::move(st_->ring[i]);
    st_->ring[i].emplace(std::move(v));
    st_->remaining[i] = st_->receivers;
    ++st_->head;
    st_->waiters.wake_all();
    return st_->receivers;
  }

  // A receiver of every message sent from now on. Throws nk::Fault on an empty
  // sender, which has no channel to join.
  BroadcastReceiver<T> subscribe() const {
    if (!st_) fault("subscribe on an empty broadcast sender (default-constructed or moved from)");
    return BroadcastReceiver<T>::subscribe_to(st_.state());
  }

  // 0 on an empty sender.
  std::size_t receiver_count() const {
    if (!st_) return 0;
    std::lock_guard lk(st_->mutex);
    return st_->receivers;
  }

 private:
  detail::SenderRef<detail::BroadcastState<T>> st_;
};

// `capacity` 0 is taken as 1.
template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  auto st = std::make_shared<detail::BroadcastState<T>>(capacity ? capacity : 1);
  st->receivers = 1;
  return {BroadcastSender<T>(st), BroadcastReceiver<T>(st, 0)};
}

}  // namespace nk::async
