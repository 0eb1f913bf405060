// Multi-producer single-consumer channels, bounded and unbounded.
//
// `try_send` (and the unbounded `send`) never wait and may be called from any
// thread, including threads that belong to no runtime (messaging-layer
// callbacks): that is how foreign threads hand data to tasks.
//
// A bounded channel's room is a fair semaphore: senders that wait for room are
// served in arrival order and a cancelled send gives its reserved slot back.
// A receive that is cancelled (abort, timeout, lost select branch) takes
// nothing out of the channel.
//
// An empty handle (default-constructed or moved from) acts as a closed end
// where a result can say so (a send fails with kind Closed, `try_recv` reports
// `closed`, `close` does nothing); `Receiver::recv`, whose nullopt would read as
// a clean end, throws nk::Fault instead.
#pragma once

#include "nk_async/detail/park.hpp"
#include "nk_async/errors.hpp"
#include "nk_async/sync.hpp"
#include "nk_common/fault.hpp"
#include "nk_common/result.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace nk::async {

enum class TrySend { sent, full, closed };

inline const char* to_string(TrySend s) {
  switch (s) {
    case TrySend::sent:
      return "sent";
    case TrySend::full:
      return "channel full";
    case TrySend::closed:
      return kChannelClosed;
  }
  return "?";
}

enum class RecvStatus { value, empty, closed, lagged };

// Outcome of a receive that can end without a value: the channel was empty
// (try_recv), closed (every sender gone and nothing left), or, for broadcast
// receivers, lagged behind by `missed()` messages that were overwritten.
template <typename T>
class Received {
 public:
  static Received of(T v) {
    Received r(RecvStatus::value);
    r.value_.emplace(std::move(v));
    return r;
  }
  static Received empty() { return Received(RecvStatus::empty); }
  static Received closed() { return Received(RecvStatus::closed); }
  static Received lagged(std::uint64_t n) {
    Received r(RecvStatus::lagged);
    r.missed_ = n;
    return r;
  }

  RecvStatus status() const { return status_; }
  bool has_value() const { return status_ == RecvStatus::value; }
  explicit operator bool() const { return has_value(); }
  bool is_empty() const { return status_ == RecvStatus::empty; }
  bool is_closed() const { return status_ == RecvStatus::closed; }
  bool is_lagged() const { return status_ == RecvStatus::lagged; }
  std::uint64_t missed() const { return missed_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  Error error() const {
    switch (status_) {
      case RecvStatus::empty:
        return Error("channel empty");
      case RecvStatus::closed:
        return detail::closed_error();
      case RecvStatus::lagged:
        return err("receiver lagged by {} messages", missed_);
      default:
        return Error("no error");
    }
  }

 private:
  explicit Received(RecvStatus s) : status_(s) {}
  RecvStatus status_;
  std::optional<T> value_;
  std::uint64_t missed_ = 0;
};

namespace detail {

template <typename T>
struct MpscState {
  explicit MpscState(std::size_t capacity) : slots(capacity ? std::make_shared<SemState>(capacity) : nullptr) {}

  std::mutex mutex;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool rx_closed = false;
  ParkQueue<Unit> receivers;
  std::shared_ptr<SemState> slots;  // null: unbounded

  // Under mutex. The slot (if any) is kept by the queued value until received.
  void push_locked(T v) {
    queue.push_back(std::move(v));
    receivers.wake_one();
  }
  bool readable_locked() const { return !queue.empty() || senders == 0; }
  void last_sender_gone_locked() { receivers.wake_all(); }
};

// A counted sending end of a channel's shared state: copies are further senders, and the last one
// gone wakes the receiving side so that it sees the channel closed. `State` has `mutex`, `senders`
// and `last_sender_gone_locked()`.
template <typename State>
class SenderRef {
 public:
  SenderRef() = default;
  explicit SenderRef(std::shared_ptr<State> st) : st_(std::move(st)) {}  // takes over one count
  SenderRef(const SenderRef& o) : st_(o.st_) { add(); }
  SenderRef& operator=(const SenderRef& o) {
    if (this != &o) {
      reset();
      st_ = o.st_;
      add();
    }
    return *this;
  }
  SenderRef(SenderRef&&) noexcept = default;
  SenderRef& operator=(SenderRef&& o) noexcept {
    if (this != &o) {
      reset();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~SenderRef() { reset(); }

  explicit operator bool() const { return st_ != nullptr; }
  State* operator->() const { return st_.get(); }
  // The state itself, without counting a sender (for operations that must keep it alive).
  const std::shared_ptr<State>& state() const { return st_; }

 private:
  void add() {
    if (!st_) return;
    std::lock_guard lk(st_->mutex);
    ++st_->senders;
  }
  void reset() {
    if (!st_) return;
    {
      std::lock_guard lk(st_->mutex);
      if (--st_->senders == 0) st_->last_sender_gone_locked();
    }
    st_.reset();
  }
  std::shared_ptr<State> st_;
};

}  // namespace detail

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::MpscState<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close_and_drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() { close_and_drop(); }

  // The next value, or nullopt once every sender is gone and the queue is
  // drained. Throws operation_aborted when cancelled, leaving the queue as is.
  // On an empty receiver it throws nk::Fault: nullopt would read as a clean end.
  asio::awaitable<std::optional<T>> recv() {
    auto st = st_;
    if (!st) fault("recv on an empty channel receiver (default-constructed or moved from)");
    for (;;) {
      co_await detail::throw_if_cancelled();
      auto r = take(st);
      if (r.has_value()) co_return std::move(r).value();
      if (r.is_closed()) co_return std::nullopt;
      auto wait =
          detail::park<detail::Unit>(st, &detail::MpscState<T>::receivers, [st]() -> std::optional<detail::Unit> {
            if (st->readable_locked()) return detail::Unit{};
            return std::nullopt;
          });
      co_await std::move(wait);
    }
  }

  // `closed` on an empty receiver.
  Received<T> try_recv() { return st_ ? take(st_) : Received<T>::closed(); }

  // Refuses further sends; values already queued can still be received. Does
  // nothing on an empty receiver.
  void close() {
    if (!st_) return;
    std::shared_ptr<detail::SemState> slots;
    {
      std::lock_guard lk(st_->mutex);
      st_->rx_closed = true;
      slots = st_->slots;
    }
    if (slots) slots->close();
  }

 private:
  static Received<T> take(const std::shared_ptr<detail::MpscState<T>>& st) {
    std::optional<T> v;
    {
      std::lock_guard lk(st->mutex);
      if (st->queue.empty()) return st->senders == 0 ? Received<T>::closed() : Received<T>::empty();
      v.emplace(std::move(st->queue.front()));
      st->queue.pop_front();
    }
    if (st->slots) st->slots->release(1);
    return Received<T>::of(std::move(*v));
  }

  void close_and_drop() {
    if (!st_) return;
    close();
    std::deque<T> dropped;  // destroyed outside the lock: a value may own a sender of this channel
    {
      std::lock_guard lk(st_->mutex);
      dropped.swap(st_->queue);
    }
    st_.reset();
  }

  std::shared_ptr<detail::MpscState<T>> st_;
};

// Sending end of a bounded channel; copies are further senders.
template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::MpscState<T>> st) : st_(std::move(st)) {}

  bool valid() const { return static_cast<bool>(st_); }

  // Waits for room. Fails with kChannelClosed once the receiver is gone (the
  // value is dropped). Throws operation_aborted when cancelled; a cancelled
  // send has delivered nothing, also when room came just as it was cancelled.
  asio::awaitable<Result<void>> send(T v) {
    auto st = st_.state();
    if (!st) co_return detail::closed_error();
    auto slot = st->slots->try_acquire(1);
    if (!slot) {
      detail::Grant g = co_await st->slots->acquire(1);
      slot.emplace(std::move(g));
      // The room may have been handed over just after a select or timeout around this send was
      // decided against it; delivering now would make the caller's retry a duplicate. The room
      // goes back with the dropped grant.
      co_await detail::throw_if_cancelled();
    }
    if (!slot->valid()) co_return detail::closed_error();
    std::lock_guard lk(st->mutex);
    if (st->rx_closed) co_return detail::closed_error();
    slot->forget();
    st->push_locked(std::move(v));
    co_return Result<void>();
  }

  // Never waits; safe from any thread. The value is taken only when sent: on
  // `full` or `closed` the caller still has it.
  TrySend try_send(T&& v) { return try_send_impl(std::move(v)); }
  TrySend try_send(const T& v) { return try_send_impl(v); }

  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->mutex);
    return st_->rx_closed;
  }

 private:
  template <typename V>
  TrySend try_send_impl(V&& v) {
    if (!st_) return TrySend::closed;
    auto slot = st_->slots->try_acquire(1);
    std::lock_guard lk(st_->mutex);
    if (st_->rx_closed) return TrySend::closed;
    if (!slot) return TrySend::full;
    slot->forget();
    st_->push_locked(T(std::forward<V>(v)));
    return TrySend::sent;
  }
  detail::SenderRef<detail::MpscState<T>> st_;
};

// Sending end of an unbounded channel; `send` never waits.
template <typename T>
class UnboundedSender {
 public:
  UnboundedSender() = default;
  explicit UnboundedSender(std::shared_ptr<detail::MpscState<T>> st) : st_(std::move(st)) {}

  bool valid() const { return static_cast<bool>(st_); }

  // Never waits; safe from any thread. The value is taken only when sent.
  Result<void> send(T&& v) { return send_impl(std::move(v)); }
  Result<void> send(const T& v) { return send_impl(v); }
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->mutex);
    return st_->rx_closed;
  }

 private:
  template <typename V>
  Result<void> send_impl(V&& v) {
    if (!st_) return detail::closed_error();
    std::lock_guard lk(st_->mutex);
    if (st_->rx_closed) return detail::closed_error();
    st_->push_locked(T(std::forward<V>(v)));
    return Result<void>();
  }
  detail::SenderRef<detail::MpscState<T>> st_;
};

template <typename T>
using UnboundedReceiver = Receiver<T>;

// `capacity` 0 is taken as 1.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto st = std::make_shared<detail::MpscState<T>>(capacity ? capacity : 1);
  return {Sender<T>(st), Receiver<T>(st)};
}

template <typename T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto st = std::make_shared<detail::MpscState<T>>(0);
  return {UnboundedSender<T>(st), Receiver<T>(st)};
}

}  // namespace nk::async
