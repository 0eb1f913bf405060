// Timers: sleep, yield and a time limit around any awaitable.
#pragma once

#include "nk_async/select.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <chrono>

namespace nk::async {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

inline asio::awaitable<void> sleep(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

inline asio::awaitable<void> sleep_until(Clock::time_point tp) {
  asio::steady_timer t(co_await asio::this_coro::executor, tp);
  co_await t.async_wait(asio::use_awaitable);
}

// Lets other work on the same executor run before continuing.
inline asio::awaitable<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Runs `op` for at most `d`. On expiry `op` is cancelled (releasing whatever it
// held or was queued for) and the result is the error `kTimedOut`; every other
// outcome is `op`'s own (tell them apart with `is_timeout`). An op that is already done when the timer fires wins.
template <typename T>
asio::awaitable<Result<T>> timeout(Duration d, asio::awaitable<T> op) {
  auto r = co_await select_biased(std::move(op), sleep(d));
  if (r.index() == 1) co_return Error(ErrorKind::TimedOut, kTimedOut);
  if constexpr (std::is_void_v<T>)
    co_return Result<void>();
  else
    co_return Result<T>(std::move(std::get<0>(r)));
}

}  // namespace nk::async
