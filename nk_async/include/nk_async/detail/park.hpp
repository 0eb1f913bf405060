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
//
// A parked waiter also enrols with the home of the event loop it runs on (a
// runtime's, or a thread's block_on loop). When that loop goes away, its owner
// closes the home: every waiter still enrolled is taken off its queue and its
// coroutine is dropped (unwound on the loop's destruction), so a later wake-up
// reaches nobody instead of a destroyed loop.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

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

// A parked waiter as its home sees it.
class Abandonable {
 public:
  virtual ~Abandonable() = default;
  // Takes the waiter off its queue and drops its coroutine. Called with no lock held, while the
  // waiter's event loop still exists.
  virtual void abandon() = 0;
};

// The parked waiters of one event loop (see the top of this file).
class ParkHome : public std::enable_shared_from_this<ParkHome> {
 public:
  // False once closed: the waiter must not park.
  bool enrol(const std::shared_ptr<Abandonable>& n) {
    std::lock_guard lk(mutex_);
    if (closed_) return false;
    nodes_.emplace(n.get(), n);
    return true;
  }
  void leave(Abandonable* n) {
    std::lock_guard lk(mutex_);
    nodes_.erase(n);
  }
  // Runs `f` (a post to the loop) unless the home is closed; false then.
  template <typename F>
  bool while_open(F&& f) {
    std::lock_guard lk(mutex_);
    if (closed_) return false;
    f();
    return true;
  }
  // By the loop's owner, after the loop has stopped for good and before it is destroyed.
  void close() {
    std::vector<std::shared_ptr<Abandonable>> left;
    {
      std::lock_guard lk(mutex_);
      closed_ = true;
      for (auto& [_, w] : nodes_)
        if (auto n = w.lock()) left.push_back(std::move(n));
      nodes_.clear();
    }
    for (auto& n : left) n->abandon();
  }

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::unordered_map<Abandonable*, std::weak_ptr<Abandonable>> nodes_;
};

// The home of the loop the calling thread runs (set by runtime workers and block_on).
ParkHome* current_park_home() noexcept;
void set_current_park_home(ParkHome* h) noexcept;

template <typename V, typename State, typename Handler>
class ParkedOp final : public Parked<V>, public Abandonable {
 public:
  ParkedOp(Handler h, std::weak_ptr<State> st, ParkQueue<V> State::* queue, ParkHome* home)
      : h_(std::move(h)),
        ex_(asio::get_associated_executor(*h_)),
        home_(home ? home->shared_from_this() : nullptr),
        st_(std::move(st)),
        queue_(queue) {}
  ~ParkedOp() override {
    if (home_) home_->leave(this);
  }

  const std::shared_ptr<ParkHome>& home() const { return home_; }
  // For a waiter its closed home refused: completions then go straight to the loop.
  void forget_home() { home_.reset(); }

  void complete(std::error_code ec, V v) override {
    if (!h_) return;
    auto post = [&] {
      asio::post(ex_, [h = std::move(*h_), ec, val = std::move(v)]() mutable { std::move(h)(ec, std::move(val)); });
      h_.reset();
    };
    if (!home_) {
      post();
    } else if (!home_->while_open(post)) {
      // The loop is going away and its home is abandoning this waiter right now: leave the
      // handler and the value to it, to be dropped outside the owner's lock.
      left_value_.emplace(std::move(v));
    }
  }

  void abandon() override {
    std::optional<Handler> h;  // dropped after the lock: its coroutine's unwinding is posted
    std::optional<V> v;        // to the loop, and a value's destructor may take the lock
    auto take = [&] {
      if (h_) h.emplace(std::move(*h_));
      h_.reset();
      if (left_value_) v.emplace(std::move(*left_value_));
      left_value_.reset();
    };
    if (auto st = st_.lock()) {
      std::lock_guard lk(st->mutex);
      (st.get()->*queue_).erase(this);
      take();
    } else {  // the queue is gone: nothing else can reach this waiter
      take();
    }
  }

 private:
  std::optional<Handler> h_;
  asio::any_io_executor ex_;
  std::shared_ptr<ParkHome> home_;
  std::weak_ptr<State> st_;
  ParkQueue<V> State::* queue_;
  std::optional<V> left_value_;
};

// Throws operation_aborted if the current coroutine has been cancelled. Woken
// receivers call this before taking a value, so a cancelled receiver leaves the
// value where it is and nothing is lost to a select that picked another branch.
inline asio::awaitable<void> throw_if_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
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
asio::awaitable<V> park(std::shared_ptr<State> st, ParkQueue<V> State::* queue, TryNow try_now, std::size_t arg = 0,
                        OnCancel on_cancel = {}) {
  auto init = [st, queue, try_now = std::move(try_now), arg, on_cancel](auto handler) mutable {
    using H = decltype(handler);
    using Node = ParkedOp<V, State, H>;
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto finish_now = [&handler](std::error_code ec, V v) {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [h = std::move(handler), ec, val = std::move(v)]() mutable { std::move(h)(ec, std::move(val)); });
    };
    std::shared_ptr<Node> node;
    {
      std::lock_guard lk(st->mutex);
      if (std::optional<V> ready = try_now()) {
        finish_now(std::error_code{}, std::move(*ready));
        return;
      }
      node = std::make_shared<Node>(std::move(handler), st, queue, current_park_home());
      // A loop whose home is closed never runs again (a runtime destroyed from one of its own
      // tasks): end the wait at once rather than park where nobody can reach it.
      if (node->home() && !node->home()->enrol(node)) {
        node->forget_home();
        node->complete(asio::error::operation_aborted, V{});
        return;
      }
      node->arg = arg;
      (st.get()->*queue).push_back(node);
    }
    if (slot.is_connected()) {
      slot.assign(
          [w = std::weak_ptr<State>(st), wn = std::weak_ptr<Node>(node), queue, on_cancel](asio::cancellation_type t) {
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
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, V)>(std::move(init),
                                                                                        asio::use_awaitable);
}

}  // namespace nk::async::detail
