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

template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st, std::uint64_t next)
      : st_(std::move(st)), next_(next) {}
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : st_(std::move(o.st_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
      next_ = o.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { drop(); }

  // A value, `lagged` (with the number missed), or `closed` once every sender
  // is gone and nothing is left. Cancelling takes nothing.
  asio::awaitable<Received<T>> recv() {
    auto st = st_;
    for (;;) {
      co_await detail::throw_if_cancelled();
      auto r = try_recv();
      if (!r.is_empty()) co_return r;
      auto wait = detail::park<detail::Unit>(st, &detail::BroadcastState<T>::waiters,
                                          [st, next = next_]() -> std::optional<detail::Unit> {
                                            if (st->head != next || st->senders == 0) return detail::Unit{};
                                            return std::nullopt;
                                          });
      co_await std::move(wait);
    }
  }

  Received<T> try_recv() {
    if (!st_) return Received<T>::closed();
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

  // Another receiver at the current end of the channel.
  BroadcastReceiver resubscribe() const {
    std::lock_guard lk(st_->mutex);
    ++st_->receivers;
    return BroadcastReceiver(st_, st_->head);
  }

 private:
  void drop() {
    if (!st_) return;
    std::vector<T> released;
    {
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
    st_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> st_;
  std::uint64_t next_ = 0;
};

template <typename T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> st) : st_(std::move(st)) {}

  bool valid() const { return static_cast<bool>(st_); }

  // Never waits; safe from any thread. Returns how many receivers will see the
  // message, or kNoReceivers (the message is dropped).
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

  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lk(st_->mutex);
    ++st_->receivers;
    return BroadcastReceiver<T>(st_.state(), st_->head);
  }

  std::size_t receiver_count() const {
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
