/*
 * Tests the bounded, unbounded, broadcast and one-shot channels: ordering, waiting for room,
 * closing from either end, default and moved-from handles, and what a cancelled or lost wait
 * leaves behind. Most tests build a vector of named cases whose bodies are coroutines returning a
 * Result, and hand it to run_cases on the fixture's runtime, so a failing case reports the message
 * of its own `err`. Cancellation is driven through `timeout` and `select_biased`; afterwards each
 * case checks that the channel is in the state it would be in had the cancelled wait never been
 * made. Timing-dependent steps use short sleeps or `eventually` polling.
 */
#include "test_util.hpp"

#include "nk_common/fault.hpp"

#include <thread>

namespace nk::async::test {
namespace {

TEST_F(RuntimeTest, BoundedChannelTrySendReportsFullAndClosed) {
  // Capacity 2: sends 1 and 2 fill it and 3 is refused as full; taking 1 frees one slot, so the
  // retry of 3 goes in.
  auto [tx, rx] = channel<int>(2);
  EXPECT_EQ(tx.try_send(1), TrySend::sent);
  EXPECT_EQ(tx.try_send(2), TrySend::sent);
  EXPECT_EQ(tx.try_send(3), TrySend::full);
  EXPECT_EQ(*rx.try_recv(), 1);
  EXPECT_EQ(tx.try_send(3), TrySend::sent);
  // Assigning an empty receiver drops the only receiver, which closes the channel for the sender.
  rx = {};
  EXPECT_EQ(tx.try_send(4), TrySend::closed);
  EXPECT_TRUE(tx.is_closed());
  // The closed outcome's text is the same constant the rest of the channel code reports.
  EXPECT_STREQ(to_string(TrySend::closed), kChannelClosed);
}

// std::move only casts, so a send that is refused (full or closed) must leave the string in `b`
// untouched for a retry.
TEST_F(RuntimeTest, RefusedTrySendLeavesTheValueWithTheCaller) {
  auto [tx, rx] = channel<std::string>(1);
  std::string a = "first", b = "second";
  EXPECT_EQ(tx.try_send(std::move(a)), TrySend::sent);
  EXPECT_EQ(tx.try_send(std::move(b)), TrySend::full);
  EXPECT_EQ(b, "second");  // still there to retry or log
  rx = {};
  EXPECT_EQ(tx.try_send(std::move(b)), TrySend::closed);
  EXPECT_EQ(b, "second");
}

TEST_F(RuntimeTest, BoundedChannelCases) {
  // Each case has a name for the failure report and a body whose error message says which check
  // failed.
  struct Case {
    const char* name;
    std::function<awaitable<Result<void>>()> body;
  };
  std::vector<Case> cases = {
      {"values arrive in send order from several senders",
       []() -> awaitable<Result<void>> {
         auto [tx, rx] = channel<int>(4);
         // A copied sender is a second sender on the same channel; the receive loop below ends
         // only once both are dropped, at the end of the spawned task.
         auto tx2 = tx;
         auto h = spawn([](Sender<int> a, Sender<int> b) -> awaitable<void> {
           for (int i = 0; i < 50; ++i) {
             (void)co_await a.send(i);
             (void)co_await b.send(1000 + i);
           }
         }(std::move(tx), std::move(tx2)));
         int next_a = 0, next_b = 1000;
         while (auto v = co_await rx.recv()) {
           // Values below 1000 come from `a`, the rest from `b`; each sender's values must arrive
           // in its own order, while the two streams may interleave freely. After 50 from each,
           // the counters end at 50 and 1050.
           int& next = *v < 1000 ? next_a : next_b;
           if (*v != next) co_return err("out of order: {} expected {}", *v, next);
           ++next;
         }
         co_return (next_a == 50 && next_b == 1050) ? nk::ok() : err("lost values");
       }},
      {"send waits for room and resumes when the receiver takes",
       []() -> awaitable<Result<void>> {
         auto [tx, rx] = channel<int>(1);
         (void)tx.try_send(1);
         auto h = spawn([](Sender<int> tx) -> awaitable<Result<void>> { co_return co_await tx.send(2); }(tx));
         // Gives the spawned task time to reach its send; if it has already finished, the send did
         // not wait.
         co_await sleep(5ms);
         if (h.is_finished()) co_return err("send did not wait");
         if (*rx.try_recv() != 1) co_return err("wrong first");
         // The join result is nested: the outer Result is the task's, the inner one is the send's
         // own.
         auto r = co_await h.join();
         if (!r.ok() || !(*r).ok()) co_return err("send failed");
         co_return (co_await rx.recv()).value_or(0) == 2 ? nk::ok() : err("wrong second");
       }},
      {"a timed-out send gives its reserved room back",
       []() -> awaitable<Result<void>> {
         auto [tx, rx] = channel<int>(1);
         (void)tx.try_send(1);
         // The send is queued for room when the 5 ms limit cancels it. Taking 1 and then sending 3
         // checks that the cancelled send kept no slot, and receiving 3 rather than 2 checks that
         // its value was not queued.
         auto t = co_await timeout(5ms, tx.send(2));
         if (t.ok()) co_return err("send should have timed out");
         (void)rx.try_recv();
         if (tx.try_send(3) != TrySend::sent) co_return err("room leaked");
         co_return rx.try_recv().value() == 3 ? nk::ok() : err("timed-out value was queued");
       }},
      {"receive reports closed only once drained",
       []() -> awaitable<Result<void>> {
         auto [tx, rx] = channel<int>(4);
         (void)tx.try_send(1);
         // Dropping the only sender closes the channel, yet the queued 1 is still delivered; only
         // the second receive sees the close.
         tx = {};
         auto a = co_await rx.recv();
         auto b = co_await rx.recv();
         co_return (a == 1 && !b) ? nk::ok() : err("closed too early or never");
       }},
      {"a waiting receive wakes when the last sender goes",
       []() -> awaitable<Result<void>> {
         auto [tx, rx] = channel<int>(4);
         // The sender is moved into the task, which drops it after 5 ms; the receive, bounded by 1
         // s, must end with an empty value, not a timeout.
         auto h = spawn([](Sender<int> tx) -> awaitable<void> {
           co_await sleep(5ms);
           tx = {};
         }(std::move(tx)));
         auto v = co_await timeout(1s, rx.recv());
         co_return (v.ok() && !*v) ? nk::ok() : err("receive did not see the close");
       }},
      {"a waiting send fails when the receiver goes",
       []() -> awaitable<Result<void>> {
         auto [tx, rx] = channel<int>(1);
         (void)tx.try_send(1);
         auto h = spawn([](Receiver<int> rx) -> awaitable<void> {
           co_await sleep(5ms);
           rx = {};
         }(std::move(rx)));
         auto r = co_await timeout(1s, tx.send(2));
         // `r.ok()` means the 1 s limit did not fire; the inner error must be the send's own
         // closed error.
         co_return (r.ok() && !r->ok() && is_closed(r->error())) ? nk::ok() : err("send not refused");
       }},
      {"a cancelled receive leaves the next value in place",
       []() -> awaitable<Result<void>> {
         auto [tx, rx] = channel<int>(4);
         // Nothing has been sent, so the receive times out; the value sent afterwards must go to
         // the next receive, not to the cancelled one.
         auto t = co_await timeout(5ms, rx.recv());
         if (t.ok()) co_return err("receive should have timed out");
         (void)tx.try_send(9);
         auto v = co_await rx.recv();
         co_return v == 9 ? nk::ok() : err("value lost");
       }},
      {"close refuses sends but keeps queued values",
       []() -> awaitable<Result<void>> {
         auto [tx, rx] = channel<int>(4);
         (void)tx.try_send(1);
         // Closing from the receiver side refuses both try_send and the waiting send, but 1,
         // queued before the close, can still be received.
         rx.close();
         if (tx.try_send(2) != TrySend::closed) co_return err("send after close");
         if ((co_await tx.send(3)).ok()) co_return err("async send after close");
         auto v = co_await rx.recv();
         co_return v == 1 ? nk::ok() : err("queued value dropped");
       }},
  };
  run_cases(cases);
}

// A send whose room is handed over just after its select or timeout was decided against it must
// not deliver: the caller was told the send did not happen and may retry it.
TEST_F(RuntimeTest, SendThatLostItsRaceDeliversNothing) {
  // The case's coroutine returns true only in a round where the send lost its race.
  struct Case {
    const char* name;
    // Waits on `tx.send(2)` into a full channel; `make_room` runs once the send is queued and
    // frees the room only after the competing branch has completed.
    std::function<awaitable<bool>(Sender<int>&, std::function<awaitable<void>()> make_room)> lose;
  };
  std::vector<Case> cases = {
      {.name = "select won by another branch",
       .lose = [](Sender<int>& tx, auto make_room) -> awaitable<bool> {
         // The one-shot feeds the competing branch. The helper yields once so the send is queued
         // first, then sends 5 and only afterwards frees the room.
         auto [otx, orx] = oneshot<int>();
         co_await start_here([](OneshotSender<int> otx, auto make_room) -> awaitable<void> {
           co_await yield_now();
           (void)otx.send(5);  // the other branch wins first
           co_await make_room();
         }(std::move(otx), make_room));
         // Index 1 means the one-shot branch won, so the send must count as not done.
         auto r = co_await select_biased(tx.send(2), orx.recv());
         co_return r.index() == 1;
       }},
      {.name = "timeout",
       .lose = [](Sender<int>& tx, auto make_room) -> awaitable<bool> {
         // Both timers expire while the loop is held, so they complete in one go, room-maker
         // first: the room is handed over after the deadline's own completion is queued.
         co_await start_here([](auto make_room) -> awaitable<void> {
           co_await sleep(1ms);
           co_await make_room();
         }(make_room));
         co_await start_here([]() -> awaitable<void> {
           co_await yield_now();
           std::this_thread::sleep_for(20ms);  // holds the loop past both deadlines
         }());
         // True only when the result is the timeout error, that is, when the send lost to the
         // deadline.
         auto r = co_await timeout(5ms, tx.send(2));
         co_return !r.ok() && is_timeout(r.error());
       }},
  };
  // Whether the send loses depends on timing, so each case runs 20 rounds; rounds the send wins
  // are skipped, and at least one round must lose.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int lost_rounds = 0;
    for (int round = 0; round < 20; ++round) {
      auto [tx, rx] = channel<int>(1);
      ASSERT_EQ(tx.try_send(1), TrySend::sent);
      // Takes the 1 that fills the channel, freeing its only slot just as the send is being
      // decided against.
      auto make_room = [rx = &rx]() -> awaitable<void> {
        (void)rx->try_recv();
        co_return;
      };
      auto lost = run(c.lose(tx, make_room));
      ASSERT_TRUE(lost.ok());
      if (!*lost) continue;  // the send won fairly this round
      ++lost_rounds;
      // After a lost round, make_room has taken the 1, so anything left here is the 2 from the
      // lost send.
      auto left = rx.try_recv();
      EXPECT_TRUE(left.is_empty()) << "a lost send delivered " << *left << " in round " << round;
      // Succeeding here shows the lost send did not keep the freed slot.
      EXPECT_EQ(tx.try_send(3), TrySend::sent) << "the lost send kept its room";
      // Stops at the first failing round, so the same failure is not repeated for every remaining
      // round.
      if (HasFailure()) break;
    }
    EXPECT_GT(lost_rounds, 0) << "the race was never set up";
  }
}

// Runs `op` and says whether it threw nk::Fault.
template <typename F>
awaitable<bool> faults(F op) {
  // Only nk::Fault counts; any other exception propagates to the caller.
  try {
    co_await op();
  } catch (const nk::Fault&) {
    co_return true;
  }
  co_return false;
}

// Default-constructed and moved-from handles: a closed end where the result can say so, a
// Fault where it cannot; never a null dereference.
TEST_F(RuntimeTest, EmptyHandles) {
  struct Case {
    const char* name;
    std::function<awaitable<Result<void>>()> body;
  };
  std::vector<Case> cases = {
      {.name = "moved-from receiver",
       .body = []() -> awaitable<Result<void>> {
         auto [tx, rx] = channel<int>(1);
         // Moving the receiver out leaves `rx` empty: close on it does nothing, try_recv reports
         // closed, and recv throws Fault. The channel stays open because `kept` still receives.
         auto kept = std::move(rx);
         rx.close();  // nothing to close
         if (!rx.try_recv().is_closed()) co_return err("try_recv not closed");
         if (!co_await faults([&]() -> awaitable<void> { (void)co_await rx.recv(); })) co_return err("recv");
         if (tx.try_send(1) != TrySend::sent) co_return err("the moved-from receiver closed the channel");
         co_return kept.try_recv().value() == 1 ? nk::ok() : err("moved-to receiver");
       }},
      {.name = "default senders and receivers",
       .body = []() -> awaitable<Result<void>> {
         // Default-constructed handles belong to no channel: every send reports closed, while a
         // receive, which has no way to report closed in its result, throws Fault.
         Sender<int> tx;
         UnboundedSender<int> utx;
         Receiver<int> rx;
         if (tx.try_send(1) != TrySend::closed || !tx.is_closed()) co_return err("try_send");
         auto s = co_await tx.send(1);
         if (s.ok() || !is_closed(s.error())) co_return err("send");
         auto u = utx.send(1);
         if (u.ok() || !is_closed(u.error())) co_return err("unbounded send");
         if (!co_await faults([&]() -> awaitable<void> { (void)co_await rx.recv(); })) co_return err("recv");
         co_return nk::ok();
       }},
      {.name = "broadcast",
       .body = []() -> awaitable<Result<void>> {
         // After both ends are moved away, subscribe and resubscribe on the emptied ones throw
         // Fault; send and both receives report closed. The moved-to pair still carries 2.
         auto [tx, rx] = broadcast<int>(2);
         auto moved_tx = std::move(tx);
         auto moved_rx = std::move(rx);
         if (!co_await faults([&]() -> awaitable<void> {
               (void)tx.subscribe();
               co_return;
             }))
           co_return err("subscribe");
         if (!co_await faults([&]() -> awaitable<void> {
               (void)rx.resubscribe();
               co_return;
             }))
           co_return err("resubscribe");
         if (tx.receiver_count() != 0) co_return err("receiver_count");
         auto s = tx.send(1);
         if (s.ok() || !is_closed(s.error())) co_return err("send");
         if (!rx.try_recv().is_closed() || !(co_await rx.recv()).is_closed()) co_return err("receive");
         (void)moved_tx.send(2);
         co_return (co_await moved_rx.recv()).value() == 2 ? nk::ok() : err("moved-to ends");
       }},
      {.name = "one-shot",
       .body = []() -> awaitable<Result<void>> {
         // Default one-shot ends report closed from send, recv and try_recv alike.
         OneshotSender<int> tx;
         OneshotReceiver<int> rx;
         auto s = tx.send(1);
         if (s.ok() || !is_closed(s.error())) co_return err("send");
         auto r = co_await rx.recv();
         if (r.ok() || !is_closed(r.error())) co_return err("recv");
         co_return rx.try_recv().is_closed() ? nk::ok() : err("try_recv");
       }},
  };
  run_cases(cases);
}

// A receiver moved (and its old object destroyed) while a receive of it waits: the receive goes
// on and gets the value; the new owner continues after it.
TEST_F(RuntimeTest, ReceiverMovedWhileItsReceiveWaits) {
  struct Case {
    const char* name;
    // Starts a receive on a heap receiver, moves the receiver out and frees the old object, then
    // sends 7 and 8: the receive must see 7 and the new owner 8.
    std::function<awaitable<Result<void>>()> body;
  };
  std::vector<Case> cases = {
      {.name = "broadcast",
       .body = []() -> awaitable<Result<void>> {
         auto [tx, first] = broadcast<int>(4);
         // The receiver lives on the heap so its old object can be freed while the receive started
         // through a raw pointer is still waiting.
         auto rx = std::make_unique<BroadcastReceiver<int>>(std::move(first));
         auto got = std::make_shared<int>(0);
         auto done = co_await start_here([](BroadcastReceiver<int>* rx, std::shared_ptr<int> got) -> awaitable<void> {
           auto r = co_await rx->recv();
           *got = r.has_value() ? *r : -1;
         }(rx.get(), got));
         // The move and the destruction happen while that receive is pending, before anything is
         // sent.
         auto moved = std::move(*rx);
         rx.reset();
         (void)tx.send(7);
         (void)tx.send(8);
         // `done` is polled until the helper has finished its receive.
         if (!co_await eventually([&] { return done->load(); })) co_return err("receive stuck");
         if (*got != 7) co_return err("the waiting receive got {}", *got);
         auto next = co_await moved.recv();
         co_return (next.has_value() && *next == 8) ? nk::ok() : err("new owner out of step");
       }},
      {.name = "one-shot",
       .body = []() -> awaitable<Result<void>> {
         auto [tx, first] = oneshot<int>();
         auto rx = std::make_unique<OneshotReceiver<int>>(std::move(first));
         auto got = std::make_shared<int>(0);
         auto done = co_await start_here([](OneshotReceiver<int>* rx, std::shared_ptr<int> got) -> awaitable<void> {
           auto r = co_await rx->recv();
           *got = r.ok() ? *r : -1;
         }(rx.get(), got));
         auto moved = std::move(*rx);
         rx.reset();
         // The pending receive must keep the one-shot open even though the receiver object it
         // started from is gone.
         if (tx.is_closed()) co_return err("closed while a receive waits");
         (void)tx.send(7);
         if (!co_await eventually([&] { return done->load(); })) co_return err("receive stuck");
         if (*got != 7) co_return err("the waiting receive got {}", *got);
         // The single value went to the pending receive, so the new owner sees the channel closed
         // rather than a second copy.
         co_return moved.try_recv().is_closed() ? nk::ok() : err("value taken twice");
       }},
  };
  run_cases(cases);
}

TEST_F(RuntimeTest, ForeignThreadHandsDataToAWaitingTask) {
  auto [tx, rx] = channel<int>(16);
  auto h = rt->spawn([](Receiver<int> rx) -> awaitable<int> {
    int sum = 0;
    while (auto v = co_await rx.recv()) sum += *v;
    co_return sum;
  }(std::move(rx)));
  // A plain thread with no runtime spins on try_send, yielding while the channel is full. The
  // sender is owned by the thread's callable and goes with it when the thread ends, which closes
  // the channel and ends the receive loop.
  std::thread foreign([tx = std::move(tx)]() mutable {
    for (int i = 1; i <= 100; ++i)
      while (tx.try_send(i) == TrySend::full) std::this_thread::yield();
  });
  foreign.join();
  auto r = run(h.join());
  ASSERT_TRUE(r.ok());
  // 1 + 2 + ... + 100 = 5050, so no value was lost or duplicated.
  EXPECT_EQ(*r, 5050);
}

TEST_F(RuntimeTest, UnboundedChannel) {
  auto [tx, rx] = unbounded_channel<std::string>();
  // Unbounded sends complete at once without awaiting, even with no receiver waiting.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(std::to_string(i)).ok());
  auto first = run(rx.recv());
  EXPECT_EQ(first->value_or(""), "0");
  // With the sender dropped, the 999 values still queued can be taken before try_recv reports
  // closed.
  tx = {};
  int rest = 0;
  while (rx.try_recv()) ++rest;
  EXPECT_EQ(rest, 999);
  EXPECT_TRUE(rx.try_recv().is_closed());
  // A second channel whose receiver is dropped first: the send is refused as closed and `kept`
  // stays intact.
  auto [tx2, rx2] = unbounded_channel<std::string>();
  rx2 = {};
  std::string kept = "kept";
  auto r = tx2.send(std::move(kept));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_closed(r.error()));
  EXPECT_EQ(kept, "kept");  // a refused send leaves the value with the caller
}

TEST_F(RuntimeTest, BroadcastCases) {
  struct Case {
    const char* name;
    std::function<awaitable<Result<void>>()> body;
  };
  std::vector<Case> cases = {
      {"every receiver sees what was sent after it subscribed",
       []() -> awaitable<Result<void>> {
         // rx1 sees both 1 and 2; rx2 subscribed after 1 was sent, so it gets only 2.
         auto [tx, rx1] = broadcast<int>(8);
         (void)tx.send(1);
         auto rx2 = tx.subscribe();
         (void)tx.send(2);
         auto a = co_await rx1.recv();
         auto b = co_await rx1.recv();
         auto c = co_await rx2.recv();
         co_return (*a == 1 && *b == 2 && *c == 2) ? nk::ok() : err("wrong values");
       }},
      {"a slow receiver is told how many it missed",
       []() -> awaitable<Result<void>> {
         // Capacity 2 with sends 0 to 4 keeps only 3 and 4, so the first receive reports 3 missed
         // (0, 1 and 2), then 3 and 4 follow and the channel is empty.
         auto [tx, rx] = broadcast<int>(2);
         for (int i = 0; i < 5; ++i) (void)tx.send(i);
         auto l = co_await rx.recv();
         if (!l.is_lagged() || l.missed() != 3) co_return err("lag not reported: {}", l.error());
         if (l.error().message != "receiver lagged by 3 messages") co_return err("lag text");
         auto a = co_await rx.recv();
         auto b = co_await rx.recv();
         co_return (*a == 3 && *b == 4 && rx.try_recv().is_empty()) ? nk::ok() : err("wrong after lag");
       }},
      {"send without receivers is refused",
       []() -> awaitable<Result<void>> {
         auto [tx, rx] = broadcast<int>(2);
         rx = {};
         auto r = tx.send(1);
         if (r.ok() || !is_closed(r.error())) co_return err("no-receiver send accepted");
         // After a new subscription the send succeeds, and its value is the number of receivers it
         // reached, here 1.
         auto rx2 = tx.subscribe();
         auto n = tx.send(2);
         co_return (n.ok() && *n == 1) ? nk::ok() : err("count");
       }},
      {"closed once every sender is gone and the rest is taken",
       []() -> awaitable<Result<void>> {
         auto [tx, rx] = broadcast<int>(4);
         // The copy keeps the channel open: once `tx` is dropped, try_recv yields 1 and then
         // empty, not closed. Closed comes only after the task drops `tx2`.
         auto tx2 = tx;
         (void)tx.send(1);
         tx = {};
         if (rx.try_recv().value() != 1) co_return err("value");
         if (!rx.try_recv().is_empty()) co_return err("closed with a sender left");
         auto h = spawn([](BroadcastSender<int> s) -> awaitable<void> {
           co_await sleep(2ms);
           s = {};
         }(std::move(tx2)));
         auto c = co_await timeout(1s, rx.recv());
         co_return (c.ok() && c->is_closed()) ? nk::ok() : err("not closed");
       }},
      {"a kept message is released once every receiver took it",
       []() -> awaitable<Result<void>> {
         auto [tx, rx1] = broadcast<std::shared_ptr<int>>(4);
         auto rx2 = tx.subscribe();
         auto rx3 = tx.subscribe();
         auto p = std::make_shared<int>(5);
         (void)tx.send(p);
         auto a = rx1.try_recv();
         auto b = rx2.try_recv();
         a = Received<std::shared_ptr<int>>::empty();
         b = Received<std::shared_ptr<int>>::empty();
         // Two owners remain, `p` itself and the channel's copy, because rx3 has not taken the
         // message yet.
         if (p.use_count() != 2) co_return err("released before the last receiver: {}", p.use_count());
         rx3 = {};  // dropping the last one releases its share
         // Dropping rx3 releases the channel's copy, leaving `p` the only owner.
         co_return p.use_count() == 1 ? nk::ok() : err("kept too long: {}", p.use_count());
       }},
  };
  run_cases(cases);
}

TEST_F(RuntimeTest, OneshotCases) {
  struct Case {
    const char* name;
    std::function<awaitable<Result<void>>()> body;
  };
  std::vector<Case> cases = {
      {"value from another thread",
       []() -> awaitable<Result<void>> {
         auto [tx, rx] = oneshot<int>();
         // The send runs on a thread outside the runtime; the receive must still wake with 3.
         std::thread t([tx = std::move(tx)]() mutable { (void)tx.send(3); });
         auto v = co_await rx.recv();
         t.join();
         co_return (v.ok() && *v == 3) ? nk::ok() : err("no value");
       }},
      {"sender dropped without sending",
       []() -> awaitable<Result<void>> {
         // oneshot<> uses the default value type. The sender is dropped unused after 2 ms, and the
         // receive must report closed.
         auto [tx, rx] = oneshot<>();
         auto h = spawn([](OneshotSender<> tx) -> awaitable<void> {
           co_await sleep(2ms);
           tx = {};
         }(std::move(tx)));
         auto v = co_await rx.recv();
         co_return (!v.ok() && is_closed(v.error())) ? nk::ok() : err("drop not seen");
       }},
      {"receiver gone: send fails",
       []() -> awaitable<Result<void>> {
         // With the receiver gone, the sender reports closed at once and its send fails.
         auto [tx, rx] = oneshot<int>();
         rx = {};
         if (!tx.is_closed()) co_return err("not closed");
         co_return tx.send(1).ok() ? err("sent to nobody") : nk::ok();
       }},
      {"a cancelled wait keeps the value for the next",
       []() -> awaitable<Result<void>> {
         // try_recv is empty before any send and the 2 ms receive times out; the 8 sent afterwards
         // reaches the next receive, after which try_recv reports closed, since the value is
         // delivered only once.
         auto [tx, rx] = oneshot<int>();
         if (!rx.try_recv().is_empty()) co_return err("not empty");
         if ((co_await timeout(2ms, rx.recv())).ok()) co_return err("no timeout");
         (void)tx.send(8);
         auto v = co_await rx.recv();
         if (!v.ok() || *v != 8) co_return err("value lost");
         co_return rx.try_recv().is_closed() ? nk::ok() : err("value twice");
       }},
  };
  run_cases(cases);
}

}  // namespace
}  // namespace nk::async::test
