// Parking of coroutines on a primitive's wait queue.
//
// Every waiting operation of nk_async is built on this: the primitive keeps its
// state under a plain mutex, a waiter that cannot proceed is queued as a
// `Parked<V>` node, and whoever makes progress possible (an unlock, a send, a
// cancel) takes the node off the queue under that mutex and completes it. The
// completion is always posted to the waiter's own executor, so a notifier on a
// foreign thread (a messaging-layer callback, a host thread) never runs
// coroutine code inline.
//
// Cancellation (a task abort, a timeout, a lost select branch) reaches the node
// through the coroutine's cancellation slot. The handler takes the node off the
// queue under the same mutex; whichever of notifier and canceller gets there
// first wins, so a waiter is completed exactly once. A value handed over to a
// waiter (a lock guard, a permit) travels inside the completion: if the waiter
// has gone by the time it arrives, dropping the completion drops the value and
// its destructor gives the resource back.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

namespace nk::async::detail {

using Unit = std::monostate;

template <typename V>
class Parked {
 public:
  virtual ~Parked() = default;
  // Called with the owner's mutex held; only posts, never runs the waiter inline.
  virtual void complete(std::error_code ec, V v) = 0;

  std::size_t arg = 0;  // what the waiter asked for (e.g. permit count)

 private:
  template <typename>
  friend class ParkQueue;
  bool queued_ = false;
  typename std::list<std::shared_ptr<Parked>>::iterator pos_;
};

// FIFO of parked waiters; the owner's mutex protects it.
template <typename V>
class ParkQueue {
 public:
  using Node = std::shared_ptr<Parked<V>>;

  bool empty() const { return list_.empty(); }
  std::size_t size() const { return list_.size(); }
  Parked<V>& front() { return *list_.front(); }

  void push_back(Node n) {
    n->queued_ = true;
    list_.push_back(n);
    n->pos_ = std::prev(list_.end());
  }
  Node pop_front() {
    Node n = std::move(list_.front());
    list_.pop_front();
    n->queued_ = false;
    return n;
  }
  bool erase(Parked<V>* n) {
    if (!n->queued_) return false;
    n->queued_ = false;
    list_.erase(n->pos_);
    return true;
  }
  void wake_one(V v = V{}) {
    if (!list_.empty()) pop_front()->complete({}, std::move(v));
  }
  void wake_all() {
    while (!list_.empty()) pop_front()->complete({}, V{});
  }

 private:
  std::list<Node> list_;
};

template <typename V, typename Handler>
class ParkedOp final : public Parked<V> {
 public:
  explicit ParkedOp(Handler h)
      : h_(std::move(h)),
        // Tracked work keeps an io_context (a block_on loop) from running dry
        // while its coroutine waits for a wake-up from another thread.
        ex_(asio::prefer(asio::get_associated_executor(h_),
                         asio::execution::outstanding_work.tracked)) {}

  void complete(std::error_code ec, V v) override {
    auto ex = std::move(ex_);
    asio::post(ex, [h = std::move(h_), ec, val = std::move(v)]() mutable { std::move(h)(ec, std::move(val)); });
  }

 private:
  Handler h_;
  asio::any_io_executor ex_;
};

// Throws operation_aborted if the current coroutine has been cancelled. Woken
// receivers call this before taking a value, so a cancelled receiver leaves the
// value where it is and nothing is lost to a select that picked another branch.
inline asio::awaitable<void> throw_if_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw std::system_error(asio::error::operation_aborted);
}

// Parks the calling coroutine on `State::*queue` unless `try_now()` (run under
// the state's mutex) already yields a value. `on_cancel(state)` runs under the
// mutex after a cancelled waiter left the queue, so the primitive can pass on
// what that waiter was blocking (e.g. the next permits of a semaphore).
// Throws operation_aborted when cancelled.
struct NoCancelHook {
  template <typename S>
  void operator()(S&) const {}
};

template <typename V, typename State, typename TryNow, typename OnCancel = NoCancelHook>
asio::awaitable<V> park(std::shared_ptr<State> st, ParkQueue<V> State::*queue, TryNow try_now,
                        std::size_t arg = 0, OnCancel on_cancel = {}) {
  auto init = [st, queue, try_now = std::move(try_now), arg, on_cancel](auto handler) mutable {
    using H = decltype(handler);
    using Node = ParkedOp<V, H>;
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::shared_ptr<Node> node;
    {
      std::lock_guard lk(st->mutex);
      if (std::optional<V> ready = try_now()) {
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, [h = std::move(handler), val = std::move(*ready)]() mutable {
          std::move(h)(std::error_code{}, std::move(val));
        });
        return;
      }
      node = std::make_shared<Node>(std::move(handler));
      node->arg = arg;
      (st.get()->*queue).push_back(node);
    }
    if (slot.is_connected()) {
      slot.assign([w = std::weak_ptr<State>(st), wn = std::weak_ptr<Node>(node), queue,
                   on_cancel](asio::cancellation_type t) {
        if (t == asio::cancellation_type::none) return;
        auto s = w.lock();
        auto n = wn.lock();
        if (!s || !n) return;
        std::lock_guard lk(s->mutex);
        if ((s.get()->*queue).erase(n.get())) {
          n->complete(asio::error::operation_aborted, V{});
          on_cancel(*s);
        }
      });
    }
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, V)>(
      std::move(init), asio::use_awaitable);
}

}  // namespace nk::async::detail
