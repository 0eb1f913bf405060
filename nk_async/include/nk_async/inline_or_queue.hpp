// The gate between handling an item in place (on the caller's thread: a callback of the messaging
// layer, a sender) and queueing it for a drain task: the hop to the drain is saved whenever nothing
// is queued, and an item never overtakes one queued before it.
//
// Rules for callers:
// - every queued item is counted from before it enters the queue (`submit`, `enqueue`, `count`)
//   until its handling is over (`drained`, `uncount`); while the count is not zero, every item
//   queues;
// - the in-place handler, the enqueue function and the drain's handler run under the gate's lock:
//   they must not wait, and must not wait for anything that needs this gate or another callback
//   of the messaging layer (the layer's callbacks call `submit`);
// - a gate made `Closed` queues every item until `open`.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <utility>

namespace nk::async {

class InlineOrQueue {
 public:
  enum class Start { Open, Closed };

  explicit InlineOrQueue(Start start = Start::Open) : open_(start == Start::Open) {}
  InlineOrQueue(const InlineOrQueue&) = delete;
  InlineOrQueue& operator=(const InlineOrQueue&) = delete;

  // Runs `in_place()` when the gate is open and nothing is queued; it returns false to decline.
  // Otherwise, or when declined, counts the item and runs `enqueue()`, which returns false when
  // the queue refused it (the count is then taken back). All of it under the lock, so items of
  // concurrent callers keep the order in which they took it. True when handled in place.
  template <class InPlace, class Enqueue>
  bool submit(InPlace&& in_place, Enqueue&& enqueue) {
    std::lock_guard lock(mu_);
    if (clear() && std::forward<InPlace>(in_place)()) return true;
    count();
    if (!std::forward<Enqueue>(enqueue)()) uncount();
    return false;
  }
  // Queues without an attempt in place (an item too costly for the caller's thread).
  template <class Enqueue>
  void enqueue(Enqueue&& enqueue) {
    submit([] { return false; }, std::forward<Enqueue>(enqueue));
  }

  // For a sender that must neither wait for the lock nor queue under it (its queue may be full and
  // the send then waits): runs `in_place()` under the lock when the gate is open, nothing is
  // queued and the lock is free; false otherwise, and the sender queues with `count` before it
  // sends and `uncount` when the send is refused.
  template <class InPlace>
  bool try_in_place(InPlace&& in_place) {
    if (!clear()) return false;
    // A holder of the lock (the drain's handler, another sender) may have items queued behind it.
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock() || !clear()) return false;
    return std::forward<InPlace>(in_place)();
  }
  void count() { queued_.fetch_add(1, std::memory_order_acq_rel); }
  void uncount() { queued_.fetch_sub(1, std::memory_order_acq_rel); }

  // For the drain: runs `handle()` for a queued item under the lock, then takes it off the count.
  template <class Handle>
  void drained(Handle&& handle) {
    std::lock_guard lock(mu_);
    std::forward<Handle>(handle)();
    uncount();
  }

  // Runs `before()` under the lock (the drain taking what queued so far, with `uncount` for each),
  // then lets items be handled in place.
  template <class Before>
  void open(Before&& before) {
    std::lock_guard lock(mu_);
    std::forward<Before>(before)();
    open_.store(true, std::memory_order_release);
  }

  // Runs `f()` under the lock, for state that in-place and drained handling share.
  template <class F>
  decltype(auto) locked(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)();
  }

 private:
  bool clear() const { return open_.load(std::memory_order_acquire) && queued_.load(std::memory_order_acquire) == 0; }

  std::mutex mu_;
  std::atomic<bool> open_;
  std::atomic<std::size_t> queued_{0};
};

}  // namespace nk::async
