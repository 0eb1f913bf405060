/*
 * Tests sleep, timeout, select, select_biased and yield_now through block_on on the RuntimeTest
 * fixture. Cancellation is observed with DropFlag: an inner operation or losing branch that is cut
 * off must have destroyed its locals, setting its flag, before the call that cut it off returns.
 * Failures are told apart by kind through is_timeout and is_abort, never by text.
 */
#include "test_util.hpp"

namespace nk::async::test {
namespace {

TEST_F(RuntimeTest, SleepWaitsAtLeastItsDuration) {
  auto t0 = Clock::now();
  // sleep must never return early; measured on the same Clock.
  ASSERT_TRUE(run(sleep(20ms)).ok());
  EXPECT_GE(Clock::now() - t0, 20ms);
}

TEST_F(RuntimeTest, TimeoutOutcomes) {
  // Fast op wins; slow op is cancelled and reports the timeout; an op's own
  // error stays distinguishable from the timeout.
  auto fast = run(timeout(1s, [&]() -> awaitable<int> { co_return 7; }()));
  ASSERT_TRUE(fast.ok());
  EXPECT_EQ(*fast, 7);

  auto unwound = std::make_shared<std::atomic<bool>>(false);
  auto t0 = Clock::now();
  // The inner op would sleep an hour; the 10 ms timeout must cancel it, unwind it so DropFlag sets
  // unwound, and return well under 1 s.
  auto slow = run(timeout(10ms, [](auto f) -> awaitable<void> {
    DropFlag d{f};
    co_await sleep(1h);
  }(unwound)));
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(is_timeout(slow.error()));
  EXPECT_TRUE(*unwound);
  EXPECT_LT(Clock::now() - t0, 1s);

  auto inner = run([]() -> awaitable<Result<void>> {
    // timeout wraps the op's own Result<int>: an outer error would mean a timeout, an inner one is
    // the op's, so the message must read "inner: own".
    auto r = co_await timeout(1s, []() -> awaitable<Result<int>> { co_return err("own"); }());
    if (!r.ok()) co_return err("outer: {}", r.error());
    co_return r->ok() ? err("no inner error") : err("inner: {}", r->error());
  }());
  EXPECT_EQ(inner.error().message, "inner: own");
}

TEST_F(RuntimeTest, TimeoutReleasesHeldPermitAndQueuedLockWaiter) {
  Semaphore sem(1);
  Mutex<int> m(0);
  auto r = run([&]() -> awaitable<Result<void>> {
    // Inner op holds a permit and then waits forever.
    auto t = co_await timeout(10ms, [&]() -> awaitable<void> {
      auto p = co_await sem.acquire();
      co_await sleep(1h);
    }());
    if (t.ok() || !is_timeout(t.error())) co_return err("expected timeout");
    if (sem.available_permits() != 1) co_return err("permit leaked");
    // A lock waiter that times out must never end up holding the lock.
    auto g = co_await m.lock();
    // This waiter queues behind g and times out; if it were granted the lock after giving up,
    // try_lock below would fail.
    auto w = co_await timeout(10ms, m.lock());
    if (w.ok()) co_return err("lock while held");
    g.unlock();
    if (!m.try_lock()) co_return err("lock left held by a timed-out waiter");
    co_return nk::ok();
  }());
  EXPECT_TRUE(r.ok()) << r.error().message;
}

TEST_F(RuntimeTest, SelectFirstWinsAndLosersAreCancelled) {
  auto loser = std::make_shared<std::atomic<bool>>(false);
  auto r = run(select(
      [](auto f) -> awaitable<int> {
        DropFlag d{f};
        co_await sleep(1h);
        co_return 1;
      }(loser),
      [&]() -> awaitable<void> { co_await sleep(5ms); }()));
  ASSERT_TRUE(r.ok());
  // Index 1 is the 5 ms branch; the hour-long branch loses and must already be unwound.
  EXPECT_EQ(r->index(), 1u);
  EXPECT_TRUE(*loser);  // unwound before select returned
}

TEST_F(RuntimeTest, SelectBiasedPrefersFirstReadyUnbiasedDoesNot) {
  auto ready = [](int v) -> awaitable<int> { co_return v; };
  int first_biased = 0;
  std::array<int, 2> unbiased{};
  for (int i = 0; i < 200; ++i) {
    // Both branches are ready at once: select_biased must pick the first all 200 times, while
    // select should pick each side more than 30 of 200.
    auto b = run(select_biased(ready(0), ready(1)));
    auto c = run(select(ready(0), ready(1)));
    if (b->index() == 0) ++first_biased;
    ++unbiased[c->index()];
  }
  EXPECT_EQ(first_biased, 200);
  EXPECT_GT(unbiased[0], 30);
  EXPECT_GT(unbiased[1], 30);
}

TEST_F(RuntimeTest, SelectLosingReceiveTakesNothing) {
  // Both branches ready at once: whichever wins, no message disappears.
  auto [tx1, rx1] = channel<int>(4);
  auto [tx2, rx2] = channel<int>(4);
  int got = 0;
  for (int i = 0; i < 50; ++i) {
    (void)tx1.try_send(i);
    (void)tx2.try_send(i);
    // Both channels hold a message; the winner consumes one, the losing recv must take nothing, so
    // try_recv still finds its message.
    auto r = run(select(rx1.recv(), rx2.recv()));
    ASSERT_TRUE(r.ok());
    ++got;
    // The loser's message is still there.
    if (r->index() == 0)
      EXPECT_TRUE(rx2.try_recv());
    else
      EXPECT_TRUE(rx1.try_recv());
  }
  EXPECT_EQ(got, 50);
  // Each round leaves both channels empty, so no message was taken twice or left behind.
  EXPECT_TRUE(rx1.try_recv().is_empty());
  EXPECT_TRUE(rx2.try_recv().is_empty());
}

TEST_F(RuntimeTest, SelectRethrowsWinnerExceptionAndPropagatesAbort) {
  // A winner that throws makes select rethrow the exception instead of returning a result.
  EXPECT_THROW((void)run(select(
                   []() -> awaitable<void> {
                     throw std::logic_error("x");
                     co_return;
                   }(),
                   sleep(1h))),
               std::logic_error);
  // Aborting the task that waits in select cancels every branch.
  auto a = std::make_shared<std::atomic<bool>>(false);
  auto b = std::make_shared<std::atomic<bool>>(false);
  auto h = rt->spawn([](auto a, auto b) -> awaitable<void> {
    auto br = [](auto f) -> awaitable<void> {
      DropFlag d{f};
      co_await sleep(1h);
    };
    co_await select(br(a), br(b));
  }(a, b));
  (void)run(sleep(5ms));
  // The abort lands after 5 ms while the task waits in select; join must report an abort and both
  // branches must be unwound.
  h.abort();
  auto r = run(h.join());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_abort(r.error()));
  EXPECT_TRUE(*a && *b);
}

TEST_F(RuntimeTest, YieldLetsOtherWorkRun) {
  auto r = run([]() -> awaitable<bool> {
    bool other_ran = false;
    auto ex = co_await asio::this_coro::executor;
    // The posted handler can only run if yield_now gives the executor back; otherwise other_ran
    // stays false.
    asio::post(ex, [&] { other_ran = true; });
    co_await yield_now();
    co_return other_ran;
  }());
  EXPECT_TRUE(*r);
}

}  // namespace
}  // namespace nk::async::test
