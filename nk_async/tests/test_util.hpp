#pragma once

#include "nk_async/nk_async.hpp"

#include <gtest/gtest.h>

namespace nk::async::test {

using namespace std::chrono_literals;
using asio::awaitable;

// A runtime with two workers; test bodies run through block_on on the test thread.
class RuntimeTest : public ::testing::Test {
 protected:
  std::shared_ptr<Runtime> rt = Runtime::create(2).value();

  template <typename T>
  auto run(awaitable<T> a) {
    return rt->block_on(std::move(a));
  }

  // Runs each row's `body` through block_on; a row fails with the error its body returns.
  template <typename Case>
  void run_cases(const std::vector<Case>& cases) {
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = run(c.body());
      EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    }
  }
};

// Starts `op` on the calling coroutine's own executor. It runs inline up to its
// first wait, so when this returns it is queued on whatever it waits for: tests
// of queue order need no sleeps. The flag turns true when `op` has ended.
inline awaitable<std::shared_ptr<std::atomic<bool>>> start_here(awaitable<void> op) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, std::move(op), [done](std::exception_ptr) { *done = true; });
  co_return done;
}

// Polls `pred` for up to five seconds.
template <typename Pred>
awaitable<bool> eventually(Pred pred) {
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (Clock::now() > deadline) co_return false;
    co_await sleep(std::chrono::milliseconds(1));
  }
  co_return true;
}

// Sets a flag when destroyed, to observe that a cancelled coroutine unwound.
struct DropFlag {
  std::shared_ptr<std::atomic<bool>> flag;
  ~DropFlag() {
    if (flag) *flag = true;
  }
};

}  // namespace nk::async::test
