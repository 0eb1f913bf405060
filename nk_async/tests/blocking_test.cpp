#include "test_util.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace nk::async::test {
namespace {

// A gate blocking pool threads until the test opens it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lk(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST_F(RuntimeTest, SpawnBlockingOutcomes) {
  auto value = run(spawn_blocking([] { return 7; }));
  static_assert(std::is_same_v<decltype(value), Result<int>>);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 7);

  auto flattened = run(spawn_blocking([]() -> Result<int> { return err("refused {}", 1); }));
  static_assert(std::is_same_v<decltype(flattened), Result<int>>);
  ASSERT_FALSE(flattened.ok());
  EXPECT_EQ(flattened.error().message, "refused 1");

  auto thrown = run(spawn_blocking([] { throw std::runtime_error("disk gone"); }));
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().message, "blocking work failed: disk gone");

  // Runs on a thread of its own, not on the caller's or a worker's.
  auto where =
      run(spawn_blocking([] { return std::make_pair(std::this_thread::get_id(), Runtime::in_runtime_thread()); }));
  EXPECT_NE(where->first, std::this_thread::get_id());
  EXPECT_FALSE(where->second);
}

// A one-worker runtime keeps its timer's cadence while a task of it does blocking puts.
TEST(SpawnBlocking, TimerKeepsItsCadenceOnOneWorkerWhileBlockingWorkRuns) {
  auto rt = Runtime::create(1).value();
  auto ticker = rt->spawn([]() -> Task<Duration> {
    Duration worst{};
    auto last = Clock::now();
    for (int i = 0; i < 40; ++i) {
      co_await sleep(5ms);
      auto now = Clock::now();
      worst = std::max(worst, now - last);
      last = now;
    }
    co_return worst;
  });
  auto putter = rt->spawn([]() -> Task<int> {
    int done = 0;
    for (int i = 0; i < 3; ++i) {
      auto r = co_await spawn_blocking([] { std::this_thread::sleep_for(60ms); });  // a blocking put
      if (r.ok()) ++done;
    }
    co_return done;
  });
  auto worst = rt->block_on(ticker.join());
  auto done = rt->block_on(putter.join());
  ASSERT_TRUE(worst.ok());
  EXPECT_LT(*worst, 40ms) << "a timer tick waited behind blocking work";
  EXPECT_EQ(done.value_or(0), 3);
}

// Aborting the awaiting task does not stop the callable; its result is dropped when it ends.
TEST_F(RuntimeTest, SpawnBlockingOutlivesAnAbortedAwaiterAndDropsItsResult) {
  auto gate = std::make_shared<Gate>();
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto result_dropped = std::make_shared<std::atomic<bool>>(false);
  auto h = rt->spawn([gate, started, finished, result_dropped]() -> Task<void> {
    auto r = co_await spawn_blocking([gate, started, finished, result_dropped] {
      *started = true;
      gate->wait();
      *finished = true;
      return std::make_shared<DropFlag>(DropFlag{result_dropped});
    });
    ADD_FAILURE() << "the aborted awaiter resumed";
  });
  EXPECT_TRUE(*run(eventually([&] { return started->load(); })));
  h.abort();
  auto j = run(h.join());
  ASSERT_FALSE(j.ok());
  EXPECT_TRUE(is_abort(j.error()));
  EXPECT_FALSE(*finished);  // the abort did not wait for the callable
  gate->open();
  EXPECT_TRUE(*run(eventually([&] { return finished->load() && result_dropped->load(); })));
}

// The pool grows up to its bound; work beyond it waits and still runs.
TEST(SpawnBlocking, PoolGrowsToItsBoundAndQueuesTheRest) {
  auto rt = Runtime::create(1).value();
  auto gate = std::make_shared<Gate>();
  auto running = std::make_shared<std::atomic<std::size_t>>(0);
  auto peak = std::make_shared<std::atomic<std::size_t>>(0);
  constexpr std::size_t kJobs = kMaxBlockingThreads + 6;
  auto r = rt->block_on([&]() -> Task<Result<void>> {
    std::vector<Task<Result<void>>> waits;
    for (std::size_t i = 0; i < kJobs; ++i) {
      waits.push_back(spawn_blocking([gate, running, peak] {
        std::size_t now = ++*running;
        std::size_t p = *peak;
        while (now > p && !peak->compare_exchange_weak(p, now)) {
        }
        gate->wait();
        --*running;
      }));
    }
    if (!co_await eventually([&] { return running->load() == kMaxBlockingThreads; }))
      co_return err("only {} ran at once", running->load());
    co_await sleep(20ms);  // room for a thread beyond the bound to show up
    gate->open();
    for (auto& w : waits)
      if (!(co_await std::move(w)).ok()) co_return err("a job failed");
    co_return nk::ok();
  }());
  EXPECT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(peak->load(), kMaxBlockingThreads);
  EXPECT_LE(detail::blocking_pool_threads(), kMaxBlockingThreads);
}

}  // namespace
}  // namespace nk::async::test
