#include "nk_async/inline_or_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace nk::async::test {
namespace {

using namespace std::chrono_literals;

// The next item is handled in place only when the gate is open and nothing counted is left.
TEST(InlineOrQueue, AnItemIsHandledInPlaceOnlyWhenNothingIsQueued) {
  using Start = InlineOrQueue::Start;
  const auto queue_one = [](InlineOrQueue& g) { g.enqueue([] { return true; }); };
  struct Case {
    const char* name;
    Start start = Start::Open;
    std::function<void(InlineOrQueue&)> before;
    bool in_place;
  };
  const Case cases[] = {
      {.name = "open, nothing queued", .before = [](InlineOrQueue&) {}, .in_place = true},
      {.name = "closed", .start = Start::Closed, .before = [](InlineOrQueue&) {}, .in_place = false},
      {.name = "one item queued", .before = queue_one, .in_place = false},
      {.name = "the queued item drained",
       .before =
           [&](InlineOrQueue& g) {
             queue_one(g);
             g.drained([] {});
           },
       .in_place = true},
      {.name = "the queued item handled outside the lock, then taken off",
       .before =
           [&](InlineOrQueue& g) {
             queue_one(g);
             g.uncount();
           },
       .in_place = true},
      {.name = "two queued, one drained",
       .before =
           [&](InlineOrQueue& g) {
             queue_one(g);
             queue_one(g);
             g.drained([] {});
           },
       .in_place = false},
      {.name = "an item the queue refused is not counted",
       .before = [](InlineOrQueue& g) { g.enqueue([] { return false; }); },
       .in_place = true},
      {.name = "an item the in-place handler declined is queued",
       .before = [](InlineOrQueue& g) { EXPECT_FALSE(g.submit([] { return false; }, [] { return true; })); },
       .in_place = false},
      {.name = "opened after the drain took the early items",
       .start = Start::Closed,
       .before =
           [&](InlineOrQueue& g) {
             queue_one(g);
             g.open([&] { g.uncount(); });
           },
       .in_place = true},
      {.name = "opened with an early item left",
       .start = Start::Closed,
       .before =
           [&](InlineOrQueue& g) {
             queue_one(g);
             g.open([] {});
           },
       .in_place = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      InlineOrQueue g(c.start);
      c.before(g);
      bool ran = false, queued = false;
      EXPECT_EQ(g.submit(
                    [&] {
                      ran = true;
                      return true;
                    },
                    [&] { return queued = true; }),
                c.in_place);
      EXPECT_EQ(ran, c.in_place);
      EXPECT_EQ(queued, !c.in_place);
    }
    {
      InlineOrQueue g(c.start);
      c.before(g);
      EXPECT_EQ(g.try_in_place([] { return true; }), c.in_place) << "try_in_place";
    }
  }
}

// A sender that must not wait does not go in while another holds the lock: whatever the holder
// runs (a put, the drain's delivery) may have items behind it.
TEST(InlineOrQueue, TryInPlaceGivesWayToAHolderOfTheLock) {
  InlineOrQueue g;
  std::promise<void> holding, release;
  std::thread holder([&] {
    g.locked([&] {
      holding.set_value();
      release.get_future().wait();
    });
  });
  holding.get_future().wait();
  bool ran = false;
  EXPECT_FALSE(g.try_in_place([&] { return ran = true; }));
  EXPECT_FALSE(ran);
  release.set_value();
  holder.join();
  EXPECT_TRUE(g.try_in_place([&] { return ran = true; }));
}

// What a drain thread takes from: a plain queue, closed once the senders are done.
struct DrainQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<int, int>> items;
  bool closed = false;

  void push(std::pair<int, int> item) {
    {
      std::lock_guard lock(mu);
      items.push_back(item);
    }
    cv.notify_one();
  }
  std::optional<std::pair<int, int>> pop() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return closed || !items.empty(); });
    if (items.empty()) return std::nullopt;
    auto item = items.front();
    items.pop_front();
    return item;
  }
  void close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }
};

// Several senders and a drain: each sender's items reach the destination in the order sent,
// whichever way each went. Every 300th item is declined in place (as a wind batch is), so both ways
// are taken. ThreadSanitizer checks the destination is only written under the gate.
TEST(InlineOrQueue, AnItemNeverOvertakesOneQueuedBeforeIt) {
  enum class Sender { Submit, TryThenQueue };
  struct Case {
    const char* name;
    Sender sender;
  };
  const Case cases[] = {
      {.name = "callbacks: in place or queued under the lock", .sender = Sender::Submit},
      {.name = "senders that never wait: queued outside the lock", .sender = Sender::TryThenQueue},
  };
  constexpr int kSenders = 4, kEach = 3000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InlineOrQueue gate;
    DrainQueue queue;
    std::vector<std::pair<int, int>> arrived;  // under the gate's lock
    std::atomic<int> in_place{0};
    std::thread drain([&] {
      while (auto item = queue.pop()) gate.drained([&] { arrived.push_back(*item); });
    });
    std::latch start(kSenders);
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        start.arrive_and_wait();
        for (int i = 0; i < kEach; ++i) {
          const std::pair item{s, i};
          const auto here = [&] {
            if (i % 300 == 299) return false;
            arrived.push_back(item);
            ++in_place;
            return true;
          };
          if (c.sender == Sender::Submit) {
            gate.submit(here, [&] {
              queue.push(item);
              return true;
            });
          } else if (!gate.try_in_place(here)) {
            gate.count();
            queue.push(item);
          }
        }
      });
    }
    for (auto& t : senders) t.join();
    queue.close();
    drain.join();

    ASSERT_EQ(arrived.size(), static_cast<std::size_t>(kSenders * kEach));
    std::vector<int> next(kSenders, 0);
    for (const auto& [s, i] : arrived) {
      ASSERT_EQ(i, next[s]) << "sender " << s << ": item " << i << " overtook item " << next[s];
      ++next[s];
    }
    // The first taker of the lock finds nothing queued. Senders that never wait may all miss the
    // lock at the start and queue everything from then on, which is allowed.
    if (c.sender == Sender::Submit) EXPECT_GT(in_place.load(), 0) << "no item was handled in place";
    EXPECT_TRUE(gate.try_in_place([] { return true; })) << "the count did not return to zero";
  }
}

}  // namespace
}  // namespace nk::async::test
