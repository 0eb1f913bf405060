#include "nk_common/guarded.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nk::testing {
namespace {

using namespace std::chrono_literals;

// What a fault does to the value, by kind of holder and by how it leaves.
TEST(Guarded, PoisoningCases) {
  using Poisons = Guarded<int, Poisoning::On>;
  struct Case {
    const char* name;
    std::function<void(Poisons&)> body;
    bool poisoned;
  };
  const Case cases[] = {
      {.name = "a fault that leaves a write guard poisons",
       .body =
           [](Poisons& g) {
             auto v = g.write();
             *v = 2;
             throw std::runtime_error("half done");
           },
       .poisoned = true},
      {.name = "a fault that leaves a write function poisons",
       .body = [](Poisons& g) { g.write([](int&) { throw std::runtime_error("half done"); }); },
       .poisoned = true},
      {.name = "a fault under a read guard does not: nothing was changed",
       .body =
           [](Poisons& g) {
             auto v = g.read();
             throw std::runtime_error("reader failed");
           },
       .poisoned = false},
      {.name = "a fault caught before the guard ends does not",
       .body =
           [](Poisons& g) {
             {
               auto v = g.write();
               try {
                 throw std::runtime_error("handled");
               } catch (const std::runtime_error&) {
               }
             }
             throw std::runtime_error("after the guard");
           },
       .poisoned = false},
      {.name = "a fault thrown after an early unlock does not",
       .body =
           [](Poisons& g) {
             auto v = g.write();
             v.unlock();
             throw std::runtime_error("after the lock");
           },
       .poisoned = false},
      {.name = "a write that ends normally while another fault unwinds does not",
       .body =
           [](Poisons& g) {
             struct WritesWhileUnwinding {
               Poisons& g;
               ~WritesWhileUnwinding() { *g.write() = 3; }
             };
             WritesWhileUnwinding w{g};
             throw std::runtime_error("outer");
           },
       .poisoned = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Poisons g(1);
    EXPECT_THROW(c.body(g), std::runtime_error);
    EXPECT_EQ(g.read().poisoned(), c.poisoned);
    EXPECT_EQ(g.write().poisoned(), c.poisoned);
    // For good: a later write that succeeds does not clear it.
    *g.write() = 4;
    EXPECT_EQ(g.read().poisoned(), c.poisoned);
  }
}

TEST(Guarded, WithoutPoisoningAFaultLeavesTheValueUsable) {
  Guarded<std::vector<int>> g;
  EXPECT_THROW(g.write([](std::vector<int>& v) {
    v.push_back(1);
    throw std::runtime_error("half done");
  }),
               std::runtime_error);
  EXPECT_FALSE(g.write().poisoned());
  EXPECT_EQ(g.copy(), std::vector<int>{1});
}

// The previous value goes back to the caller: a value whose release takes the same lock (a channel
// end whose drop wakes a task that reads the slot) must not be released under it.
TEST(Guarded, ReplaceReleasesThePreviousValueAfterTheLock) {
  struct Probe {
    std::function<void()> on_release;
    ~Probe() {
      if (on_release) on_release();
    }
  };
  Guarded<std::shared_ptr<Probe>> slot;
  std::future<void> reader;
  std::atomic<bool> read_at_release{false};
  auto probe = std::make_shared<Probe>();
  probe->on_release = [&] {
    // Another thread's read: it finishes only when the slot is not held for writing.
    reader = std::async(std::launch::async, [&] { (void)slot.read([](const auto&) { return 0; }); });
    read_at_release = reader.wait_for(5s) == std::future_status::ready;
  };
  (void)slot.replace(std::move(probe));
  (void)slot.replace(nullptr);
  EXPECT_TRUE(read_at_release);
  EXPECT_EQ(slot.copy(), nullptr);
}

TEST(Guarded, ReadersShareTheLockAndAWriterHoldsItAlone) {
  Guarded<int> g(0);
  std::atomic<bool> wrote{false};
  std::thread writer;
  {
    auto first = g.read();
    auto second = std::async(std::launch::async, [&] { return *g.read(); });
    EXPECT_EQ(second.wait_for(5s), std::future_status::ready) << "a second reader waited for the first";
    writer = std::thread([&] {
      *g.write() = 1;
      wrote = true;
    });
    std::this_thread::sleep_for(50ms);  // time for the writer to get past the lock, were it free
    EXPECT_FALSE(wrote) << "a writer went in beside a reader";
    EXPECT_EQ(*first, 0);
  }
  writer.join();
  EXPECT_EQ(g.copy(), 1);

  // Increments that are not atomic add up only when writers never overlap (ThreadSanitizer sees it too).
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (i % 2 == 0)
          g.write([](int& v) { ++v; });
        else
          ++*g.write();
        (void)g.copy();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(g.copy(), 1 + kThreads * kEach);
}

}  // namespace
}  // namespace nk::testing
