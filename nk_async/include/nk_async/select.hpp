// Waiting for the first of several awaitables.
//
// Each branch runs as a child coroutine on the caller's executor (a task's
// strand, or a block_on loop), so branches and the bookkeeping below never run
// at the same time. The first branch to finish wins, decided inside that branch
// the moment it finishes: every other branch is cancelled there and then, before
// it can run again, and awaited before `select` returns, so nothing a loser held
// outlives the call. nk_async receives check for cancellation before they take a
// value, so a losing receive takes nothing out of its channel, even when several
// branches are ready at once.
//
// `select` starts the branches in a random order, so among branches that are
// ready at once none is preferred; `select_biased` starts them in argument order,
// so the first ready branch wins. Branches not yet started when a winner is known
// are never started.
//
// Use it (and `timeout`, which is built on it) only in coroutines started by
// Runtime::spawn or Runtime::block_on: their executors run one handler at a
// time, which the bookkeeping here relies on.
#pragma once

#include "nk_async/runtime.hpp"

#include <asio/co_spawn.hpp>

#include <array>
#include <numeric>
#include <random>
#include <tuple>
#include <variant>

namespace nk::async {

template <typename T>
using Unvoid = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

std::size_t select_random(std::size_t bound);

template <typename Variant, std::size_t N, typename Handler>
class SelectOp {
 public:
  explicit SelectOp(Handler h) : handler_(std::move(h)), ex_(asio::get_associated_executor(handler_)) {}

  const asio::any_io_executor& executor() const { return ex_; }
  Handler& handler() { return handler_; }
  asio::cancellation_slot child_slot(std::size_t i) { return signals_[i].slot(); }
  bool decided() const { return decided_; }

  // The caller itself was cancelled: pass it on to every branch still running.
  void cancel_all(asio::cancellation_type t) {
    for (std::size_t j = 0; j < N; ++j)
      if (running_[j]) signals_[j].emit(t);
  }

  // Runs inside branch I as it finishes. A later finisher's value is dropped
  // (it can only be something its cancellation could not stop, e.g. a guard,
  // whose destructor gives the resource back).
  template <std::size_t I, typename... V>
  void win(std::exception_ptr e, V&&... v) {
    if (decided_) return;
    decided_ = true;
    error_ = e;
    if constexpr (sizeof...(V) > 0) result_.emplace(std::in_place_index<I>, std::forward<V>(v)...);
    for (std::size_t j = 0; j < N; ++j)
      if (j != I && running_[j]) signals_[j].emit(asio::cancellation_type::terminal);
  }

  void started(std::size_t i) {
    running_[i] = true;
    ++pending_;
  }
  // Runs at the very end of branch i: no signal may reach a finished branch.
  void left(std::size_t i) { running_[i] = false; }
  void branch_done() {
    if (--pending_ == 0 && launched_all_) complete();
  }
  void launch_finished() {
    launched_all_ = true;
    if (pending_ == 0) complete();
  }

 private:
  void complete() {
    // Posted: completing the caller inline would resume it inside a branch.
    asio::post(ex_, [h = std::move(handler_), e = error_, r = std::move(result_)]() mutable {
      std::move(h)(e, std::move(r));
    });
  }

  Handler handler_;
  asio::any_io_executor ex_;
  std::array<asio::cancellation_signal, N> signals_;
  std::array<bool, N> running_{};
  std::size_t pending_ = 0;
  bool launched_all_ = false;
  bool decided_ = false;
  std::exception_ptr error_;
  std::optional<Variant> result_;
};

template <std::size_t I, typename T, typename Op>
asio::awaitable<void> select_branch(std::shared_ptr<Op> op, asio::awaitable<T> aw) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(aw);
      op->template win<I>(nullptr, std::monostate{});
    } else {
      auto v = co_await std::move(aw);
      op->template win<I>(nullptr, std::move(v));
    }
  } catch (...) {
    op->template win<I>(std::current_exception());
  }
  op->left(I);
}

template <bool Biased, typename... Ts>
asio::awaitable<std::variant<Unvoid<Ts>...>> select_impl(asio::awaitable<Ts>... branches) {
  using Variant = std::variant<Unvoid<Ts>...>;
  constexpr std::size_t N = sizeof...(Ts);
  std::tuple<asio::awaitable<Ts>...> tup(std::move(branches)...);
  auto init = [&tup](auto handler) {
    using Op = SelectOp<Variant, N, decltype(handler)>;
    auto op = std::make_shared<Op>(std::move(handler));
    auto outer = asio::get_associated_cancellation_slot(op->handler());
    if (outer.is_connected()) {
      outer.assign([w = std::weak_ptr<Op>(op)](asio::cancellation_type t) {
        if (auto o = w.lock()) o->cancel_all(t);
      });
    }
    std::array<std::size_t, N> order;
    std::iota(order.begin(), order.end(), std::size_t{0});
    if constexpr (!Biased) {
      for (std::size_t i = N - 1; i > 0; --i) std::swap(order[i], order[select_random(i + 1)]);
    }
    auto launch = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
      using T = std::tuple_element_t<I, std::tuple<Ts...>>;
      op->started(I);
      // Starts inline (we are on the executor already) and runs until its first
      // real wait, so a branch that is ready at once decides before the next
      // branch starts.
      asio::co_spawn(op->executor(), select_branch<I, T>(op, std::move(std::get<I>(tup))),
                     asio::bind_cancellation_slot(op->child_slot(I), [op](std::exception_ptr) { op->branch_done(); }));
    };
    for (std::size_t k = 0; k < N && !op->decided(); ++k) {
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((order[k] == I ? launch(std::integral_constant<std::size_t, I>{}) : void()), ...);
      }(std::make_index_sequence<N>{});
    }
    op->launch_finished();
  };
  auto r =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<Variant>)>(
          std::move(init), asio::use_awaitable);
  co_return std::move(*r);
}

}  // namespace detail

// The index of the result is the winning branch; a void branch yields
// std::monostate. An exception from the winning branch is rethrown.
template <typename... Ts>
asio::awaitable<std::variant<Unvoid<Ts>...>> select(asio::awaitable<Ts>... branches) {
  static_assert(sizeof...(Ts) >= 1);
  return detail::select_impl<false>(std::move(branches)...);
}

template <typename... Ts>
asio::awaitable<std::variant<Unvoid<Ts>...>> select_biased(asio::awaitable<Ts>... branches) {
  static_assert(sizeof...(Ts) >= 1);
  return detail::select_impl<true>(std::move(branches)...);
}

}  // namespace nk::async
