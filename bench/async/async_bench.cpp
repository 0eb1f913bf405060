// Costs of the runtime layer: spawning and joining a task, and a round trip
// between two threads through the bounded channel, beside the same round trip
// through a plain mutex + condition-variable queue.
//
//   nk_async_bench --benchmark_filter=PingPong
// The ratio channel/condvar of the PingPong times is the figure to watch.
#include "nk_async/nk_async.hpp"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

using namespace nk::async;
using asio::awaitable;

namespace {

awaitable<int> noop() { co_return 1; }

awaitable<void> spawn_join_loop(benchmark::State& state, Runtime& rt) {
  for (auto _ : state) {
    auto h = rt.spawn(noop());
    auto r = co_await h.join();
    benchmark::DoNotOptimize(r);
  }
}

// One spawn + join, awaited from a block_on caller, task on a worker.
void BM_SpawnJoin(benchmark::State& state) {
  auto rt = Runtime::create(static_cast<std::size_t>(state.range(0))).value();
  (void)rt->block_on(spawn_join_loop(state, *rt));
}
BENCHMARK(BM_SpawnJoin)->Arg(1)->Arg(2)->UseRealTime();

awaitable<void> spawn_batch_loop(benchmark::State& state, Runtime& rt) {
  constexpr int kBatch = 256;
  std::vector<JoinHandle<int>> hs;
  hs.reserve(kBatch);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) hs.push_back(rt.spawn(noop()));
    for (auto& h : hs) benchmark::DoNotOptimize(co_await h.join());
    hs.clear();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// Throughput: many spawns in flight, then all joined.
void BM_SpawnJoinBatch(benchmark::State& state) {
  auto rt = Runtime::create(static_cast<std::size_t>(state.range(0))).value();
  (void)rt->block_on(spawn_batch_loop(state, *rt));
}
BENCHMARK(BM_SpawnJoinBatch)->Arg(1)->Arg(2)->UseRealTime();

// A host thread's blocking call: private event loop, one coroutine, done.
void BM_BlockOn(benchmark::State& state) {
  auto rt = Runtime::create(1).value();
  for (auto _ : state) benchmark::DoNotOptimize(rt->block_on(noop()));
}
BENCHMARK(BM_BlockOn)->UseRealTime();

// The same with a timer in it: a quick operation under a timeout, as a C call with a time limit
// does (the loop needs a reactor for the timer; the thread's loop keeps its reactor).
void BM_BlockOnWithTimer(benchmark::State& state) {
  auto rt = Runtime::create(1).value();
  for (auto _ : state) benchmark::DoNotOptimize(rt->block_on(timeout(std::chrono::seconds(1), yield_now())));
}
BENCHMARK(BM_BlockOnWithTimer)->UseRealTime();

// A timer that expires: sleep(0). The wake-up waits for the kernel's timer slack (50 us for an
// ordinary thread), which dominates this figure.
void BM_BlockOnExpiringTimer(benchmark::State& state) {
  auto rt = Runtime::create(1).value();
  for (auto _ : state) benchmark::DoNotOptimize(rt->block_on(sleep(Duration::zero())));
}
BENCHMARK(BM_BlockOnExpiringTimer)->UseRealTime();

awaitable<void> echo(Receiver<int> in, Sender<int> out) {
  while (auto v = co_await in.recv())
    if (!(co_await out.send(*v)).ok()) break;
}

awaitable<void> ping_loop(benchmark::State& state, Sender<int> ping, Receiver<int> pong) {
  int i = 0;
  for (auto _ : state) {
    (void)co_await ping.send(i++);
    benchmark::DoNotOptimize(co_await pong.recv());
  }
}

// Host thread (block_on) <-> task on the worker, bounded channels of capacity 1.
void BM_PingPongChannel(benchmark::State& state) {
  auto rt = Runtime::create(1).value();
  auto [ping_tx, ping_rx] = channel<int>(1);
  auto [pong_tx, pong_rx] = channel<int>(1);
  auto echo_task = rt->spawn(echo(std::move(ping_rx), std::move(pong_tx)));
  (void)rt->block_on(ping_loop(state, std::move(ping_tx), std::move(pong_rx)));
  (void)rt->block_on(echo_task.join());
}
BENCHMARK(BM_PingPongChannel)->UseRealTime();

awaitable<void> task_ping(benchmark::State* state, Sender<int> ping, Receiver<int> pong) {
  co_await ping_loop(*state, std::move(ping), std::move(pong));
}

// Task <-> task on a two-worker runtime (both ends inside the runtime).
void BM_PingPongChannelTasks(benchmark::State& state) {
  auto rt = Runtime::create(2).value();
  auto [ping_tx, ping_rx] = channel<int>(1);
  auto [pong_tx, pong_rx] = channel<int>(1);
  auto echo_task = rt->spawn(echo(std::move(ping_rx), std::move(pong_tx)));
  auto pinger = rt->spawn(task_ping(&state, std::move(ping_tx), std::move(pong_rx)));
  (void)rt->block_on(pinger.join());
  (void)rt->block_on(echo_task.join());
}
BENCHMARK(BM_PingPongChannelTasks)->UseRealTime();

// The baseline: the same round trip through a mutex + condition variable queue.
class CvQueue {
 public:
  void push(int v) {
    {
      std::lock_guard lk(m_);
      q_.push_back(v);
    }
    cv_.notify_one();
  }
  int pop() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return !q_.empty(); });
    int v = q_.front();
    q_.pop_front();
    return v;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<int> q_;
};

void BM_PingPongCondVar(benchmark::State& state) {
  CvQueue ping, pong;
  std::thread echo_thread([&] {
    for (;;) {
      int v = ping.pop();
      if (v < 0) break;
      pong.push(v);
    }
  });
  int i = 0;
  for (auto _ : state) {
    ping.push(i++);
    benchmark::DoNotOptimize(pong.pop());
  }
  ping.push(-1);
  echo_thread.join();
}
BENCHMARK(BM_PingPongCondVar)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
