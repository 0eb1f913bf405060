/*
 * Tests the async Mutex, RwLock, Semaphore and CancellationToken one behaviour at a time, mostly
 * as tables of named cases run through block_on. Queue-order tests use start_here, which leaves
 * each started task parked on its wait before the next line runs, and eventually, which polls a
 * done flag, so order is checked without timing sleeps. Each case returns a Result whose error
 * message names what went wrong.
 */
#include "test_util.hpp"

#include <thread>

namespace nk::async::test {
namespace {

// Appends i under the lock, so the vector records the order in which queued waiters were served.
awaitable<void> lock_and_record(std::shared_ptr<Mutex<std::vector<int>>> m, int i) {
  auto g = co_await m->lock();
  g->push_back(i);
}

TEST_F(RuntimeTest, MutexIsFirstComeFirstServed) {
  auto r = run([]() -> awaitable<Result<void>> {
    auto m = std::make_shared<Mutex<std::vector<int>>>();
    std::vector<std::shared_ptr<std::atomic<bool>>> done;
    {
      auto g = co_await m->lock();  // everyone queues behind this, in start order
      // Each waiter is started while g is held, so it queues behind g in order 0..4.
      for (int i = 0; i < 5; ++i) done.push_back(co_await start_here(lock_and_record(m, i)));
      // With waiters queued, try_lock must not take the lock ahead of them.
      if (m->try_lock()) co_return err("try_lock overtook the queue");
    }
    // True once every waiter's flag shows its task ended.
    auto all = [&] { return std::all_of(done.begin(), done.end(), [](auto& d) { return d->load(); }); };
    if (!co_await eventually(all)) co_return err("waiters stuck");
    // All waiters ended and g is gone, so the lock is free and this guard is engaged.
    auto g = m->try_lock();
    // Expected record is 0,1,2,3,4, the order the waiters were started.
    co_return **g == std::vector<int>{0, 1, 2, 3, 4} ? nk::ok() : err("order {}", fmt::join(**g, ","));
  }());
  EXPECT_TRUE(r.ok()) << r.error().message;
}

// These bodies take the Runtime to spawn tasks on it, so this test loops over them itself instead
// of using run_cases.
TEST_F(RuntimeTest, MutexCases) {
  struct Case {
    const char* name;
    std::function<awaitable<Result<void>>(Runtime&)> body;
  };
  std::vector<Case> cases = {
      {"try_lock fails while held and while others wait",
       [](Runtime&) -> awaitable<Result<void>> {
         Mutex<int> m(1);
         auto g = co_await m.lock();
         if (m.try_lock()) co_return err("locked twice");
         *g = 2;
         // Ends the hold before g leaves scope; the 2 written under it must be seen by the next
         // holder.
         g.unlock();
         auto t = m.try_lock();
         if (!t || **t != 2) co_return err("value not kept");
         co_return nk::ok();
       }},
      {"abort while waiting leaves nothing held and the queue moves on",
       [](Runtime& rt) -> awaitable<Result<void>> {
         auto m = std::make_shared<Mutex<int>>(0);
         auto g = co_await m->lock();
         auto waiter = [](auto m) -> awaitable<void> {
           auto g = co_await m->lock();
           ++*g;
         };
         // Two waiters queue behind g; each sleep gives the just-spawned task time to reach the
         // queue.
         auto aborted = rt.spawn(waiter(m));
         co_await sleep(2ms);
         auto next = rt.spawn(waiter(m));
         co_await sleep(2ms);
         // Aborted while still queued. Only next should increment, so the final value is 1; 2
         // would mean the aborted waiter was served anyway.
         aborted.abort();
         auto r = co_await aborted.join();
         if (r.ok() || !is_abort(r.error())) co_return err("not aborted");
         g.unlock();
         // next can only finish if the queue skipped the aborted waiter.
         if (!(co_await next.join()).ok()) co_return err("next waiter stuck");
         auto t = m->try_lock();
         if (!t) co_return err("lock left held");
         co_return **t == 1 ? nk::ok() : err("aborted waiter ran: {}", **t);
       }},
      {"abort racing with the hand-over never leaks the lock",
       [](Runtime& rt) -> awaitable<Result<void>> {
         auto m = std::make_shared<Mutex<>>();
         for (int i = 0; i < 50; ++i) {
           auto g = co_await m->lock();
           // The spawned task queues on the lock; the yield lets it get there before unlock.
           auto h = rt.spawn([](auto m) -> awaitable<void> { auto g = co_await m->lock(); }(m));
           co_await yield_now();
           g.unlock();  // hand-over and abort race
           // The abort lands around the moment the lock is handed to the task, the window where it
           // could stay owned by a task that no longer runs.
           h.abort();
           (void)co_await h.join();
           // The guard try_lock returns is a temporary released at the end of the condition;
           // otherwise the next round's lock would wait forever.
           if (!m->try_lock()) co_return err("leaked at round {}", i);
         }
         co_return nk::ok();
       }},
      {"a guard outlives its mutex",
       [](Runtime&) -> awaitable<Result<void>> {
         // The mutex is destroyed while its guard still holds it; the guard must still reach the
         // value.
         auto m = std::make_unique<Mutex<std::string>>("x");
         auto g = co_await m->lock();
         m.reset();
         *g += "y";
         co_return *g == "xy" ? nk::ok() : err("value");
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SCOPED_TRACE names the failing case in the test output.
    auto r = run(c.body(*rt));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  }
}

TEST_F(RuntimeTest, RwLockCases) {
  struct Case {
    const char* name;
    std::function<awaitable<Result<void>>()> body;
  };
  std::vector<Case> cases = {
      {"readers share, a writer excludes",
       []() -> awaitable<Result<void>> {
         RwLock<int> l(0);
         // r1 holds a shared lock, so the try_read below must succeed and try_write must fail.
         auto r1 = co_await l.read();
         auto r2 = l.try_read();
         if (!r2) co_return err("readers do not share");
         if (l.try_write()) co_return err("writer beside readers");
         // Assigning empty releases r1; reset releases r2, leaving the lock free for the writer.
         r1 = {};
         r2.reset();
         // While this write guard holds, try_read must be refused; after w.reset the reader sees
         // the 5.
         auto w = l.try_write();
         if (!w) co_return err("writer refused when free");
         **w = 5;
         if (l.try_read()) co_return err("reader beside writer");
         w.reset();
         co_return **l.try_read() == 5 ? nk::ok() : err("value");
       }},
      {"a waiting writer holds back later readers",
       []() -> awaitable<Result<void>> {
         auto l = std::make_shared<RwLock<>>();
         auto r = co_await l->read();
         // The writer queues behind the held read guard; start_here returns once it is waiting.
         auto w = co_await start_here([](auto l) -> awaitable<void> { auto g = co_await l->write(); }(l));
         // A new reader is refused while a writer waits, so a stream of readers cannot keep the
         // writer out.
         if (l->try_read()) co_return err("reader overtook the writer");
         r = {};
         // w turns true once the writer got the lock and dropped its guard, freeing the lock for
         // the read check.
         if (!co_await eventually([&] { return w->load(); })) co_return err("writer stuck");
         co_return l->try_read() ? nk::ok() : err("readers stuck");
       }},
      {"a timed-out writer lets the readers behind it in",
       []() -> awaitable<Result<void>> {
         auto l = std::make_shared<RwLock<>>();
         auto r = co_await l->read();
         // r stays held the whole time, so the writer can only give up after 5 ms.
         auto t = co_await timeout(5ms, l->write());
         if (t.ok()) co_return err("writer got in");
         // If the gone writer still sat at the head of the queue, this try_read would be refused
         // as in the case above.
         co_return l->try_read() ? nk::ok() : err("readers blocked by a gone writer");
       }},
  };
  run_cases(cases);
}

TEST_F(RuntimeTest, SemaphoreCases) {
  struct Case {
    const char* name;
    std::function<awaitable<Result<void>>()> body;
  };
  std::vector<Case> cases = {
      {"try_acquire counts and permits come back on drop",
       []() -> awaitable<Result<void>> {
         // Two permits: two try_acquires succeed, a third fails.
         Semaphore s(2);
         auto a = s.try_acquire();
         auto b = s.try_acquire();
         if (!a || !b || s.try_acquire()) co_return err("count");
         // Dropping a returns its one permit, so acquire then gets it without waiting.
         a.reset();
         if (s.available_permits() != 1) co_return err("not returned");
         auto c = co_await s.acquire();
         co_return c.count() == 1 ? nk::ok() : err("permit count");
       }},
      {"permits are owned: moved into a task and returned when it ends",
       []() -> awaitable<Result<void>> {
         auto s = std::make_shared<Semaphore>(1);
         auto p = co_await s->acquire();
         // The permit is moved into the task's parameter, so the task holds the only permit until
         // it ends after 2 ms.
         auto h = spawn([](SemaphorePermit) -> awaitable<void> { co_await sleep(2ms); }(std::move(p)));
         if (s->try_acquire()) co_return err("permit not held by the task");
         (void)co_await h.join();
         co_return s->try_acquire() ? nk::ok() : err("not returned by the task");
       }},
      {"fair: waiters are served in order, a big request holds back small ones",
       []() -> awaitable<Result<void>> {
         // held takes one of two permits; big then waits for two.
         auto s = std::make_shared<Semaphore>(2);
         auto held = co_await s->acquire();
         auto big = co_await start_here([](auto s) -> awaitable<void> { auto p = co_await s->acquire(2); }(s));
         // One permit is free, but a small request must not go ahead of the waiting big one.
         if (s->try_acquire()) co_return err("overtook the waiting request");
         // Dropping held frees the second permit, which lets big take both.
         held = {};
         co_return co_await eventually([&] { return big->load(); }) ? nk::ok() : err("big request stuck");
       }},
      {"acquire under a timeout; the timed-out head lets the next in",
       []() -> awaitable<Result<void>> {
         auto s = std::make_shared<Semaphore>(2);
         auto held = co_await s->acquire();
         auto big_timed_out = std::make_shared<std::atomic<bool>>(false);
         auto small_got = std::make_shared<std::atomic<bool>>(false);
         // big asks for 2 while only 1 is free, so it waits at the head of the queue until its 10
         // ms run out.
         auto big = co_await start_here([](auto s, auto flag) -> awaitable<void> {
           auto r = co_await timeout(10ms, s->acquire(2));
           *flag = !r.ok() && is_timeout(r.error());
         }(s, big_timed_out));
         // Queued behind the big request although one permit is free.
         auto small = co_await start_here([](auto s, auto flag) -> awaitable<void> {
           auto p = co_await s->acquire();
           *flag = true;
         }(s, small_got));
         // small needs only the one free permit but must stay behind big.
         if (*small_got) co_return err("small request overtook the head");
         if (!co_await eventually([&] { return big->load(); })) co_return err("no timeout");
         // The flag is true only if acquire failed with a timeout, not with some other error.
         if (!*big_timed_out) co_return err("big request not timed out");
         // Once big leaves the queue, the free permit must go to small.
         co_return co_await eventually([&] { return small_got->load(); })
             ? nk::ok()
             : err("small request not served after the head left");
       }},
  };
  run_cases(cases);
}

TEST_F(RuntimeTest, CancellationTokenCases) {
  struct Case {
    const char* name;
    std::function<awaitable<Result<void>>()> body;
  };
  std::vector<Case> cases = {
      {"cancel from another thread wakes every waiter",
       []() -> awaitable<Result<void>> {
         CancellationToken tok;
         // Each waiter gets its own copy of tok; the test expects all copies to share one
         // cancelled state.
         auto w = [](CancellationToken t) -> awaitable<void> { co_await t.cancelled(); };
         auto a = spawn(w(tok));
         auto b = spawn(w(tok));
         co_await sleep(2ms);
         if (tok.is_cancelled() || a.is_finished()) co_return err("early");
         // cancel runs on a plain thread, joined before the waits below.
         std::thread([tok] { tok.cancel(); }).join();
         if (!(co_await a.join()).ok() || !(co_await b.join()).ok()) co_return err("waiter not woken");
         // A second cancel has no further effect, and a wait started after cancel completes at
         // once, well within 1 s.
         tok.cancel();  // idempotent
         auto late = co_await timeout(1s, tok.cancelled());
         co_return (late.ok() && tok.is_cancelled()) ? nk::ok() : err("late wait");
       }},
      {"children follow the parent, not the other way",
       []() -> awaitable<Result<void>> {
         CancellationToken parent;
         auto child = parent.child_token();
         auto grandchild = child.child_token();
         // Cancelling the middle token reaches its child but not its parent.
         child.cancel();
         if (parent.is_cancelled()) co_return err("child cancelled parent");
         if (!grandchild.is_cancelled()) co_return err("grandchild missed");
         auto other = parent.child_token();
         parent.cancel();
         if (!other.is_cancelled()) co_return err("child missed parent");
         // A child made after the parent was cancelled starts cancelled.
         co_return parent.child_token().is_cancelled() ? nk::ok() : err("late child not cancelled");
       }},
      {"a moved-from token still shares the flag",
       []() -> awaitable<Result<void>> {
         CancellationToken tok;
         // tok is used after the move: cancel on it must still reach moved and a child made from
         // it.
         auto moved = std::move(tok);
         tok.cancel();
         auto child = tok.child_token();
         co_return (moved.is_cancelled() && child.is_cancelled()) ? nk::ok() : err("flag not shared");
       }},
      {"a wait on the token can itself be cancelled",
       []() -> awaitable<Result<void>> {
         CancellationToken tok;
         // Nothing cancels tok, so only the 2 ms timeout ends the wait, and that must not set the
         // token.
         auto r = co_await timeout(2ms, tok.cancelled());
         co_return (!r.ok() && is_timeout(r.error()) && !tok.is_cancelled()) ? nk::ok() : err("wait");
       }},
  };
  run_cases(cases);
}

}  // namespace
}  // namespace nk::async::test
