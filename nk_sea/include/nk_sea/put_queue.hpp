// A bounded queue of items that one drain puts onto the messaging layer, where a sender puts its
// item itself when nothing is queued ahead of it and no put is running: that saves the thread hop
// to the drain, and the items of one sender still go out in the order it sent them.
//
// Rules for callers:
// - the drain takes each item with `recv` and hands it to `deliver`; an item taken and not
//   delivered keeps every sender queueing (so a drain without a put function only queues);
// - the put function runs under the queue's gate (nk::async::InlineOrQueue), on the sender's or
//   the drain's thread: it must not send into the same queue;
// - copies of either end share the queue, its put lock and its put function.
#pragma once

#include <nk_async/channel.hpp>
#include <nk_async/errors.hpp>
#include <nk_async/inline_or_queue.hpp>
#include <nk_async/runtime.hpp>
#include <nk_common/result.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace nk_sea {

template <class T>
struct PutQueueState {
  // Counts what is sent into the queue and not yet delivered by the drain; closed until the drain
  // gives its put function.
  nk::async::InlineOrQueue gate{nk::async::InlineOrQueue::Start::Closed};
  std::function<void(const T&)> put;  // under the gate's lock
};

// The sending end.
template <class T>
class PutQueue {
 public:
  PutQueue() = default;
  PutQueue(nk::async::Sender<T> tx, std::shared_ptr<PutQueueState<T>> st) : tx_(std::move(tx)), st_(std::move(st)) {}

  // Waits while the queue is full; fails with "channel closed" once the drain is gone.
  nk::async::Task<nk::Result<void>> send(T item) const {
    if (tx_.is_closed()) co_return nk::err_of(nk::ErrorKind::Closed, "{}", nk::async::kChannelClosed);
    if (put_if_clear(item)) co_return nk::ok();
    // Counted before it enters the queue: a later sender then queues behind it.
    st_->gate.count();
    auto sent = co_await tx_.send(std::move(item));
    if (!sent) st_->gate.uncount();
    co_return sent;
  }
  // Never waits.
  nk::async::TrySend try_send(T item) const {
    if (tx_.is_closed()) return nk::async::TrySend::closed;
    if (put_if_clear(item)) return nk::async::TrySend::sent;
    st_->gate.count();
    const auto sent = tx_.try_send(std::move(item));
    if (sent != nk::async::TrySend::sent) st_->gate.uncount();
    return sent;
  }
  bool is_closed() const { return tx_.is_closed(); }

 private:
  // Puts `item` at once when nothing is ahead of it and no put is in progress; false when it must
  // queue. Never waits: the sender may be a task of the runtime.
  bool put_if_clear(const T& item) const {
    if (!st_) return false;
    return st_->gate.try_in_place([&] {
      if (!st_->put) return false;
      st_->put(item);
      return true;
    });
  }

  mutable nk::async::Sender<T> tx_;  // its sends change only the shared channel
  std::shared_ptr<PutQueueState<T>> st_;
};

// The receiving end, for the drain.
template <class T>
class PutDrain {
 public:
  PutDrain() = default;
  PutDrain(nk::async::Receiver<T> rx, std::shared_ptr<PutQueueState<T>> st) : rx_(std::move(rx)), st_(std::move(st)) {}

  // Lets senders put directly through `put`; call before the sending end is shared.
  void set_put(std::function<void(const T&)> put) {
    st_->gate.open([&] { st_->put = std::move(put); });
  }
  // The next item, or nullopt once every sender is gone.
  nk::async::Task<std::optional<T>> recv() { return rx_.recv(); }
  nk::async::Received<T> try_recv() { return rx_.try_recv(); }
  // Puts an item taken by `recv`, in queue order with the senders' own puts.
  void deliver(const T& item) {
    st_->gate.drained([&] {
      if (st_->put) st_->put(item);
    });
  }

 private:
  nk::async::Receiver<T> rx_;
  std::shared_ptr<PutQueueState<T>> st_;
};

template <class T>
std::pair<PutQueue<T>, PutDrain<T>> put_queue(std::size_t capacity) {
  auto [tx, rx] = nk::async::channel<T>(capacity);
  auto st = std::make_shared<PutQueueState<T>>();
  return {PutQueue<T>(std::move(tx), st), PutDrain<T>(std::move(rx), st)};
}

}  // namespace nk_sea
