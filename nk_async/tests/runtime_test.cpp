#include "test_util.hpp"

#include <thread>

namespace nk::async::test {
namespace {

awaitable<int> answer() { co_return 42; }
awaitable<Result<int>> failing() { co_return err("boom {}", 1); }
awaitable<void> throwing() {
  co_await yield_now();
  throw std::runtime_error("kaput");
}

TEST_F(RuntimeTest, BlockOnReturnsValueAndFlattensResult) {
  auto v = run(answer());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 42);
  auto r = run(failing());  // Result<int>, not Result<Result<int>>
  static_assert(std::is_same_v<decltype(r), Result<int>>);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "boom 1");
  EXPECT_THROW((void)run(throwing()), std::runtime_error);
}

TEST_F(RuntimeTest, BlockOnInsideARuntimeOrACallbackIsRefused) {
  // From inside block_on on the same thread, and from a worker thread.
  auto nested =
      run([&]() -> awaitable<Result<void>> { co_return rt->block_on(answer()).ok() ? nk::ok() : err("refused"); }());
  EXPECT_FALSE(nested.ok());
  auto on_worker = run(rt->spawn([&]() -> awaitable<std::string> {
                           auto r = rt->block_on(answer());
                           co_return r.ok() ? std::string("ran") : r.error().message;
                         }())
                           .join());
  ASSERT_TRUE(on_worker.ok());
  EXPECT_EQ(*on_worker, detail::kNestedBlockOn);
  EXPECT_FALSE(Runtime::in_runtime_thread());
  {
    nk::MessagingCallbackScope in_callback;  // as the binding marks its callback threads
    auto r = rt->block_on(answer());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, detail::kBlockOnInCallback);
  }
  EXPECT_TRUE(rt->block_on(answer()).ok());  // the mark ends with the callback
}

// A thread's block_on loop is kept between calls: what one call started and did not wait for goes
// on during the next call (and ends with the thread, see RuntimeShutdown).
TEST_F(RuntimeTest, BlockOnKeepsTheThreadsLoopBetweenCalls) {
  auto [tx, rx] = channel<int>(1);
  auto got = std::make_shared<std::atomic<int>>(0);
  auto first = run([](Receiver<int>* rx, std::shared_ptr<std::atomic<int>> got) -> awaitable<const void*> {
    (void)co_await start_here([](Receiver<int>* rx, std::shared_ptr<std::atomic<int>> got) -> awaitable<void> {
      *got = (co_await rx->recv()).value_or(-1);
    }(rx, got));
    co_return &asio::query(co_await asio::this_coro::executor, asio::execution::context);
  }(&rx, got));
  ASSERT_EQ(tx.try_send(5), TrySend::sent);
  auto second = run([](std::shared_ptr<std::atomic<int>> got) -> awaitable<const void*> {
    (void)co_await eventually([&] { return got->load() != 0; });
    co_return &asio::query(co_await asio::this_coro::executor, asio::execution::context);
  }(got));
  EXPECT_EQ(got->load(), 5);
  EXPECT_EQ(*first, *second);
}

// Counts constructions (copies and moves included) and destructions of one kind of value.
struct Tracked {
  static inline std::atomic<int> made{0};
  static inline std::atomic<int> dropped{0};
  Tracked() { ++made; }
  Tracked(const Tracked&) { ++made; }
  Tracked(Tracked&&) noexcept { ++made; }
  ~Tracked() { ++dropped; }
};
struct Aggregate {
  Tracked tracked;
  int n;
};
awaitable<int> take(Aggregate a) { co_return a.n; }

// g++ 12 destroys a braced aggregate temporary twice in a statement with co_await; the tree is
// built with a compiler that does not, and wire records are exactly such aggregates.
TEST_F(RuntimeTest, AggregateTemporaryInACoAwaitStatementIsDestroyedOnce) {
  Tracked::made = 0;
  Tracked::dropped = 0;
  auto v = run([]() -> awaitable<int> { co_return co_await take(Aggregate{Tracked{}, 3}); }());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 3);
  EXPECT_EQ(Tracked::made.load(), Tracked::dropped.load());
}

TEST_F(RuntimeTest, CurrentRuntimeIsVisibleInTasksAndBlockOn) {
  EXPECT_EQ(Runtime::current(), nullptr);
  auto r = run([&]() -> awaitable<bool> {
    bool here = Runtime::current() == rt;
    // Parameters, not captures: the closure is gone once spawn returns.
    auto h = spawn([](std::shared_ptr<Runtime> rt) -> awaitable<bool> { co_return Runtime::current() == rt; }(rt));
    auto there = co_await h.join();
    co_return here&& there.ok() && *there;
  }());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  auto outside = spawn(answer());
  EXPECT_TRUE(outside.is_finished());
  EXPECT_FALSE(rt->block_on(outside.join()).ok());
}

TEST_F(RuntimeTest, JoinOutcomes) {
  struct Case {
    const char* name;
    std::function<awaitable<Result<void>>(Runtime&)> body;
    std::optional<Error> expect;  // none: success
  };
  std::vector<Case> cases = {
      {"value",
       [](Runtime& r) -> awaitable<Result<void>> {
         auto v = co_await r.spawn(answer()).join();
         co_return (v.ok() && *v == 42) ? nk::ok() : err("bad value");
       },
       std::nullopt},
      {"exception", [](Runtime& r) -> awaitable<Result<void>> { co_return co_await r.spawn(throwing()).join(); },
       Error("task failed: kaput")},
      {"abort while sleeping",
       [](Runtime& r) -> awaitable<Result<void>> {
         auto h = r.spawn(sleep(1h));
         co_await sleep(5ms);
         h.abort();
         co_return co_await h.join();
       },
       Error(ErrorKind::Aborted, kTaskAborted)},
      {"abort before first run",
       [](Runtime& r) -> awaitable<Result<void>> {
         auto h = r.spawn(sleep(1h));
         h.abort();
         co_return co_await h.join();
       },
       Error(ErrorKind::Aborted, kTaskAborted)},
      {"abort through abort handle",
       [](Runtime& r) -> awaitable<Result<void>> {
         auto h = r.spawn(sleep(1h));
         h.abort_handle().abort();
         co_return co_await h.join();
       },
       Error(ErrorKind::Aborted, kTaskAborted)},
      {"abort after end keeps result",
       [](Runtime& r) -> awaitable<Result<void>> {
         auto h = r.spawn(sleep(0ms));
         while (!h.is_finished()) co_await sleep(1ms);
         h.abort();
         co_return co_await h.join();
       },
       std::nullopt},
      {"abort of a busy task lands at its next wait",
       [](Runtime& r) -> awaitable<Result<void>> {
         auto started = std::make_shared<std::atomic<bool>>(false);
         auto go = std::make_shared<std::atomic<bool>>(false);
         auto h = r.spawn([](auto started, auto go) -> awaitable<void> {
           *started = true;
           while (!*go) std::this_thread::yield();  // busy, not waiting
           co_await yield_now();
           for (;;) co_await sleep(1ms);
         }(started, go));
         while (!*started) co_await sleep(1ms);
         h.abort();
         *go = true;
         co_return co_await h.join();
       },
       Error(ErrorKind::Aborted, kTaskAborted)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.body(*rt));
    if (!c.expect) {
      EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.expect) << r.error().message;  // kind and text
    }
  }
}

TEST_F(RuntimeTest, DroppedHandleDetachesAndAbortUnwindsTask) {
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  rt->spawn([](auto done) -> awaitable<void> {
      co_await sleep(5ms);
      *done = true;
    }(done))
      .detach();
  auto h = rt->spawn([](auto f) -> awaitable<void> {
    DropFlag d{f};
    co_await sleep(1h);
  }(dropped));
  EXPECT_TRUE(*run(eventually([&] { return done->load(); })));
  h.abort();
  EXPECT_FALSE(run(h.join()).ok());
  EXPECT_TRUE(*dropped);
}

TEST_F(RuntimeTest, SpawnedCallableKeepsItsCaptures) {
  JoinHandle<std::string> h;
  JoinHandle<Result<int>> r;
  {
    auto text = std::make_shared<std::string>("kept");
    h = rt->spawn([text]() -> awaitable<std::string> {
      co_await sleep(2ms);  // the spawning scope is gone by now
      co_return *text;
    });
    r = rt->spawn([n = 5]() -> awaitable<Result<int>> { co_return n; });
  }
  auto v = run(h.join());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, "kept");
  auto w = run(r.join());
  ASSERT_TRUE(w.ok() && w->ok());
  EXPECT_EQ(**w, 5);
}

TEST(RuntimeShutdown, TaskOfADestroyedRuntimeEndsAsDropped) {
  auto host = Runtime::create(1).value();
  JoinHandle<void> h;
  {
    auto doomed = Runtime::create(1).value();
    h = doomed->spawn(sleep(1h));
  }
  EXPECT_TRUE(h.is_finished());
  auto r = host->block_on(h.join());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_abort(r.error()));
  EXPECT_EQ(r.error().message, kTaskDropped);
}

// Tasks waiting on a channel, a lock or a one-shot when their runtime is destroyed are dropped
// with their waits: their joiners hear of it, and a later send or unlock reaches nobody (under
// AddressSanitizer this was a use-after-free of the runtime's event loop).
TEST(RuntimeShutdown, TasksWaitingOnPrimitivesAreDroppedWithTheirRuntime) {
  auto host = Runtime::create(1).value();
  auto [tx, rx] = channel<int>(1);
  auto mutex = std::make_shared<Mutex<int>>(0);
  auto [otx, orx] = oneshot<int>();
  auto guard = host->block_on(mutex->lock());
  ASSERT_TRUE(guard.ok());
  std::vector<std::shared_ptr<std::atomic<bool>>> unwound;
  std::vector<JoinHandle<void>> waiting;
  auto waiter = [&](std::function<Task<void>()> wait) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    unwound.push_back(flag);
    return [wait, flag]() -> Task<void> {
      DropFlag d{flag};
      co_await wait();
    };
  };
  {
    auto doomed = Runtime::create(1).value();
    waiting.push_back(doomed->spawn(waiter([rx = &rx]() -> Task<void> { (void)co_await rx->recv(); })));
    waiting.push_back(doomed->spawn(waiter([mutex]() -> Task<void> { (void)co_await mutex->lock(); })));
    waiting.push_back(doomed->spawn(waiter([orx = &orx]() -> Task<void> { (void)co_await orx->recv(); })));
    waiting.push_back(
        doomed->spawn(waiter([rx = &rx]() -> Task<void> { (void)co_await select(rx->recv(), sleep(1h)); })));
    std::this_thread::sleep_for(20ms);  // time for every task to reach its wait
  }
  // The same for a coroutine that a host thread's block_on left waiting behind it.
  std::thread([&] {
    (void)Runtime::create(1).value()->block_on(
        start_here(waiter([rx = &rx]() -> Task<void> { (void)co_await rx->recv(); })()));
  }).join();
  for (auto& h : waiting) {
    auto r = host->block_on(timeout(1s, h.join()));
    ASSERT_TRUE(r.ok()) << "a task of the destroyed runtime never ended";
    ASSERT_FALSE(r->ok());
    EXPECT_TRUE(is_abort(r->error()));
    EXPECT_EQ(r->error().message, kTaskDropped);
  }
  for (auto& f : unwound) EXPECT_TRUE(*f) << "not unwound: " << (&f - unwound.data());
  // The wake-ups that would have resumed them.
  EXPECT_EQ(tx.try_send(1), TrySend::sent);
  guard->unlock();
  EXPECT_TRUE(otx.send(2).ok());
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_TRUE(mutex->try_lock());
}

// Eight host threads block at once on a runtime with one worker; each drives its
// own coroutine and spawns work onto the worker.
TEST(RuntimeHosts, EightHostThreadsBlockOnOneWorker) {
  auto rt = Runtime::create(1).value();
  auto [tx, rx] = unbounded_channel<int>();
  std::vector<std::thread> hosts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    hosts.emplace_back([&, i, tx = tx] {
      auto r = rt->block_on([](int i, UnboundedSender<int> tx) -> awaitable<int> {
        int sum = 0;
        for (int k = 0; k < 20; ++k) {
          auto h = spawn([](int v) -> awaitable<int> {
            co_await yield_now();
            co_return v;
          }(k));
          sum += (co_await h.join()).value();
          co_await sleep(1ms);
        }
        (void)tx.send(i);
        co_return sum;
      }(i, tx));
      if (r.ok() && *r == 190) ++ok;
    });
  }
  tx = {};
  for (auto& t : hosts) t.join();
  EXPECT_EQ(ok.load(), 8);
  int seen = 0;
  while (rx.try_recv()) ++seen;
  EXPECT_EQ(seen, 8);
}

// An idle worker polls before it sleeps; the others must still wake for work posted meanwhile,
// or tasks that need each other at the same time would never meet.
TEST(RuntimeIdlePolling, EveryWorkerRunsAtOnceWhileOnePolls) {
  constexpr int kWorkers = 4;
  auto rt = Runtime::create(kWorkers).value();
  std::atomic<int> arrived{0};
  std::vector<JoinHandle<bool>> tasks;
  for (int round = 0; round < 20; ++round) {
    arrived = 0;
    tasks.clear();
    for (int i = 0; i < kWorkers; ++i) {
      tasks.push_back(rt->spawn([](std::atomic<int>& arrived) -> awaitable<bool> {
        ++arrived;  // then hold this worker until every task holds one
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        while (arrived.load() < kWorkers && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
        co_return arrived.load() == kWorkers;
      }(arrived)));
    }
    for (auto& t : tasks) ASSERT_TRUE(rt->block_on(t.join()).value()) << "round " << round;
    std::this_thread::sleep_for(std::chrono::microseconds(round * 50));  // some rounds start with sleeping workers
  }
}

TEST(RuntimeIdlePolling, SettingAcceptsWholeMicrosecondsUpToTenMilliseconds) {
  const std::vector<std::pair<std::string, std::optional<long>>> cases = {
      {"0", 0},
      {"200", 200},
      {"10000", 10000},
      {"10001", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"12us", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    const auto got = detail::parse_idle_poll(text);
    ASSERT_EQ(got.has_value(), want.has_value()) << "'" << text << "'";
    if (want) EXPECT_EQ(got->count(), *want) << "'" << text << "'";
  }
}

}  // namespace
}  // namespace nk::async::test
