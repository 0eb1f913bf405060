// Many tasks and foreign threads hammering the channels and locks at once; the
// CI runs this under ThreadSanitizer. Each test checks an invariant that a lost
// wake-up, a leaked lock or a torn hand-over would break.
#include "test_util.hpp"

#include <random>
#include <thread>

namespace nk::async::test {
namespace {

// Items per producer; three producer tasks and two foreign threads give the 5 × 1500 = 7500 items
// the consumer must count.
constexpr int kPerProducer = 1500;

// One message, tagged with its producer id and its position in that producer's stream, so the
// consumer can check order per producer.
struct Item {
  int producer;
  int seq;
};

// Sends seq 0..kPerProducer-1 in order from a task and stops at the first failed send. It yields
// at i = 0, 64, 128 and so on, so other tasks interleave with it.
awaitable<void> produce_async(Sender<Item> tx, int id) {
  for (int i = 0; i < kPerProducer; ++i) {
    Item item{id, i};
    auto r = co_await tx.send(item);
    if (!r.ok()) co_return;
    if (i % 64 == 0) co_await yield_now();
  }
}

TEST(Stress, BoundedChannelFromTasksAndForeignThreadsKeepsOrderAndCount) {
  auto rt = Runtime::create(4).value();
  // Capacity 8 is far below 7500, so senders keep meeting a full channel; both the awaited send
  // and the try_send spin loop get exercised.
  auto [tx, rx] = channel<Item>(8);
  std::vector<JoinHandle<void>> producers;
  for (int id = 0; id < 3; ++id) producers.push_back(rt->spawn(produce_async(tx, id)));
  std::vector<std::thread> foreign;
  for (int id = 3; id < 5; ++id) {
    // Each foreign thread owns its own copy of tx and spins on try_send, yielding the OS thread
    // while the channel is full, so its items still go in strictly in order of i.
    foreign.emplace_back([tx = tx, id]() mutable {
      for (int i = 0; i < kPerProducer; ++i)
        while (tx.try_send(Item{id, i}) == TrySend::full) std::this_thread::yield();
    });
  }
  // Drops the test's own sender, leaving the producers' copies as the only senders; the consumer's
  // loop relies on recv returning empty once those are gone.
  tx = {};
  auto consumer = rt->spawn([](Receiver<Item> rx) -> awaitable<Result<int>> {
    // next[p] is the seq expected next from producer p; ids 0..4 index it directly.
    std::array<int, 5> next{};
    int total = 0;
    while (auto v = co_await rx.recv()) {
      // A gap or repeat within one producer's stream ends the task with an error rather than an
      // assertion, since it runs on a worker thread.
      if (v->seq != next[v->producer]) co_return err("producer {} out of order", v->producer);
      ++next[v->producer];
      ++total;
    }
    co_return total;
  }(std::move(rx)));
  for (auto& t : foreign) t.join();
  producers.clear();  // detached; the consumer ends when they are done
  // Two layers: the outer Result is the join, the inner one is the consumer's own Result<int>.
  // Both are checked before the count.
  auto total = rt->block_on(consumer.join());
  ASSERT_TRUE(total.ok()) << total.error().message;
  ASSERT_TRUE(total->ok()) << total->error().message;
  // 7500 means nothing was lost or delivered twice.
  EXPECT_EQ(**total, 5 * kPerProducer);
}

TEST(Stress, BroadcastReceiversSeeEverythingOrAreToldWhatTheyMissed) {
  auto rt = Runtime::create(4).value();
  constexpr int kCount = 4000;
  // Capacity 16: a receiver that falls further behind than this is expected to get a lag report
  // instead of the items.
  auto [tx, rx0] = broadcast<int>(16);
  std::vector<JoinHandle<std::uint64_t>> receivers;
  // Receiver 0 uses rx0; the others subscribe here, before the sender task is spawned, so all four
  // can see every value from 0.
  for (int r = 0; r < 4; ++r) {
    // Counts delivered items plus those that lag reports say were missed; with nothing unaccounted
    // for, the sum equals kCount.
    receivers.push_back(rt->spawn([](BroadcastReceiver<int> rx, int slow) -> awaitable<std::uint64_t> {
      std::uint64_t seen = 0;
      int last = -1;
      for (;;) {
        auto m = co_await rx.recv();
        if (m.is_closed()) break;
        // A lag result carries how many items were skipped; adding them keeps seen comparable to
        // kCount.
        if (m.is_lagged()) {
          seen += m.missed();
          continue;
        }
        // Values are sent ascending, so a value not above the last one means reordering or a
        // repeat; the throw is expected to surface through join, which is checked below.
        if (*m <= last) throw std::logic_error("broadcast out of order");
        last = *m;
        ++seen;
        // Odd receivers (r % 2 == 1) yield on multiples of 7, so they fall behind and take the lag
        // path.
        if (slow && *m % 7 == 0) co_await yield_now();
      }
      co_return seen;
    }(r == 0 ? std::move(rx0) : tx.subscribe(), r % 2)));
  }
  auto sender = rt->spawn([](BroadcastSender<int> tx) -> awaitable<void> {
    for (int i = 0; i < kCount; ++i) {
      (void)tx.send(i);
      // Yields every 32 sends so the receivers run while sending is still going on.
      if (i % 32 == 0) co_await yield_now();
    }
  }(std::move(tx)));
  (void)rt->block_on(sender.join());
  // The sender task has ended and its tx was destroyed with it, so each receiver is expected to
  // see closed and end its loop.
  for (auto& h : receivers) {
    auto seen = rt->block_on(h.join());
    ASSERT_TRUE(seen.ok()) << seen.error().message;
    EXPECT_EQ(*seen, static_cast<std::uint64_t>(kCount));  // received + missed
  }
}

TEST(Stress, MutexCountsEveryIncrementUnderTimeoutsAndAborts) {
  auto rt = Runtime::create(4).value();
  // The counter lives inside the mutex; done counts completed increments outside it, and the two
  // must agree at the end.
  auto m = std::make_shared<Mutex<long>>(0);
  auto done = std::make_shared<std::atomic<long>>(0);
  std::vector<JoinHandle<void>> workers;
  for (int w = 0; w < 8; ++w) {
    workers.push_back(rt->spawn([](auto m, auto done, int seed) -> awaitable<void> {
      std::minstd_rand rng(seed);
      for (int i = 0; i < 300; ++i) {
        // Random limits of 0–299 µs make many lock attempts give up while queued, the case that
        // must never leave the lock held.
        auto limit = std::chrono::microseconds(rng() % 300);
        auto g = co_await timeout(limit, m->lock());
        if (!g.ok()) continue;
        // Read, maybe yield, then write: if two holders ever overlapped, an increment would be
        // lost and the counter would end below done.
        long v = **g;
        if (rng() % 4 == 0) co_await yield_now();  // hold it across a wait
        **g = v + 1;
        ++*done;
      }
    }(m, done, w)));
  }
  // Waiters that are aborted at random points while queued or holding.
  std::minstd_rand rng(99);
  // 200 short-lived tasks, each aborted after no delay or a random 0–99 µs, so the abort lands
  // while queued, while holding or after finishing.
  for (int i = 0; i < 200; ++i) {
    auto h = rt->spawn([](auto m, auto done) -> awaitable<void> {
      auto g = co_await m->lock();
      long v = *g;
      co_await yield_now();
      *g = v + 1;
      ++*done;
    }(m, done));
    if (rng() % 2) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 100));
    // A holder aborted after reading v but before writing also skips ++done, so counter == done
    // still holds.
    h.abort();
    (void)rt->block_on(h.join());
  }
  for (auto& h : workers) ASSERT_TRUE(rt->block_on(h.join()).ok());
  // Fails if any timeout or abort left the lock owned.
  auto g = m->try_lock();
  ASSERT_TRUE(g) << "lock left held";
  EXPECT_EQ(**g, done->load());
}

TEST(Stress, RwLockReadersNeverSeeAHalfWrite) {
  auto rt = Runtime::create(4).value();
  // Writers raise first, yield, then raise second, so a reader that sees the two unequal saw a
  // writer mid-change.
  auto l = std::make_shared<RwLock<std::pair<long, long>>>(std::pair<long, long>{0, 0});
  std::vector<JoinHandle<Result<void>>> hs;
  for (int w = 0; w < 3; ++w) {
    hs.push_back(rt->spawn([](auto l) -> awaitable<Result<void>> {
      for (int i = 0; i < 300; ++i) {
        auto g = co_await l->write();
        ++g->first;
        co_await yield_now();
        ++g->second;
      }
      co_return nk::ok();
    }(l)));
  }
  for (int r = 0; r < 5; ++r) {
    hs.push_back(rt->spawn([](auto l) -> awaitable<Result<void>> {
      for (int i = 0; i < 400; ++i) {
        // A read not granted within 200 µs skips that round; only granted reads are checked for a
        // torn pair.
        auto g = co_await timeout(std::chrono::microseconds(200), l->read());
        if (!g.ok()) continue;
        if ((*g)->first != (*g)->second) co_return err("torn write seen");
        co_await yield_now();
      }
      co_return nk::ok();
    }(l)));
  }
  for (auto& h : hs) {
    auto r = rt->block_on(h.join());
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->ok()) << r->error().message;
  }
  auto g = l->try_write();
  ASSERT_TRUE(g);
  // 3 writers × 300 rounds = 900: every write completed.
  EXPECT_EQ((*g)->first, 900);
}

TEST(Stress, SemaphoreNeverLendsMoreThanItHas) {
  auto rt = Runtime::create(4).value();
  // Three permits shared by twelve tasks.
  auto sem = std::make_shared<Semaphore>(3);
  auto inside = std::make_shared<std::atomic<int>>(0);
  auto worst = std::make_shared<std::atomic<int>>(0);
  std::vector<JoinHandle<void>> hs;
  for (int t = 0; t < 12; ++t) {
    hs.push_back(rt->spawn([](auto sem, auto inside, auto worst, int seed) -> awaitable<void> {
      std::minstd_rand rng(seed);
      for (int i = 0; i < 150; ++i) {
        auto p = co_await timeout(std::chrono::microseconds(rng() % 400), sem->acquire());
        if (!p.ok()) continue;
        // inside counts current holders; the CAS loop raises worst to the highest count seen,
        // retrying when another task changed worst first.
        int now = ++*inside;
        int w = worst->load();
        while (now > w && !worst->compare_exchange_weak(w, now)) {
        }
        // Holding across a yield lets other tasks try to acquire while the permit is out.
        co_await yield_now();
        --*inside;
      }
    }(sem, inside, worst, t)));
  }
  for (auto& h : hs) ASSERT_TRUE(rt->block_on(h.join()).ok());
  EXPECT_LE(worst->load(), 3);
  // No timed-out acquire kept a permit, and every granted permit came back when p went out of
  // scope.
  EXPECT_EQ(sem->available_permits(), 3u);
}

TEST(Stress, HostThreadsExchangeOneshotsAndSelectOverChannels) {
  // One worker thread, with eight OS threads calling block_on on it at once.
  auto rt = Runtime::create(1).value();
  std::atomic<int> ok{0};
  std::vector<std::thread> hosts;
  for (int h = 0; h < 8; ++h) {
    hosts.emplace_back([&rt, &ok] {
      auto r = rt->block_on([]() -> awaitable<Result<void>> {
        // a is bounded (capacity 2), b unbounded; each round sends on exactly one of them.
        auto [atx, arx] = channel<int>(2);
        auto [btx, brx] = unbounded_channel<int>();
        int got = 0;
        for (int i = 0; i < 100; ++i) {
          auto [otx, orx] = oneshot<int>();
          // Odd i goes through an awaited send on the bounded channel, even i through the
          // unbounded one without waiting.
          auto h = spawn([](OneshotSender<int> tx, Sender<int> a, UnboundedSender<int> b, int i) -> awaitable<void> {
            (void)tx.send(i);
            if (i % 2)
              (void)co_await a.send(i);
            else
              (void)b.send(i);
          }(std::move(otx), atx, btx, i));
          // The oneshot is sent before the channel message, so when this returns the channel
          // message may not be there yet; select below has to wait for it.
          auto v = co_await orx.recv();
          if (!v.ok() || *v != i) co_return err("oneshot lost");
          auto s = co_await select(arx.recv(), brx.recv());
          // Only one message is pending per round, so whichever branch wins must hold i.
          auto x = s.index() == 0 ? std::get<0>(s) : std::get<1>(s);
          if (x != i) co_return err("select got {} expected {}", x.value_or(-1), i);
          ++got;
        }
        co_return got == 100 ? nk::ok() : err("count");
      }());
      if (r.ok()) ++ok;
    });
  }
  for (auto& t : hosts) t.join();
  // Every host thread's block_on finished all 100 rounds without error.
  EXPECT_EQ(ok.load(), 8);
}

}  // namespace
}  // namespace nk::async::test
