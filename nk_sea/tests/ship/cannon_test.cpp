// Shoot and catch between two ships, the dynamic catch and the take operations.
#include <nk_async/time.hpp>
#include <nk_sea/ship/ship.hpp>

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <future>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "ship_pair.hpp"

namespace nk_sea::ship {
namespace {

using namespace std::chrono_literals;
using net::NetArray;
using net::Reliability;
using testing::address;
using testing::Clock;
using testing::eventually;
using testing::pattern;
using testing::StandIn;

class CannonTest : public testing::ShipPairTest {
 protected:
  // a shoots `sent` to b, which catches exactly it.
  template <class T>
  void expect_exchange(Reliability mode, std::uint32_t id, const NetArray<T>& sent) {
    ASSERT_TRUE(shoot(*a_, {address("b", mode)}, id, sent).ok());
    auto caught = catch_within<T>(*b_, id);
    ASSERT_TRUE(caught.ok()) << caught.error().message;
    ASSERT_EQ(caught->size(), 1u);
    EXPECT_TRUE(caught->front() == sent) << "contents differ";
  }
  // Every element arrives as sent, for each size, in both acknowledged modes.
  template <class T>
  void exchange_all_sizes(std::uint32_t& id) {
    const std::pair<std::size_t, std::size_t> sizes[] = {{1, 1}, {3, 2}, {2000, 1000}};
    for (Reliability mode : {Reliability::Reliable, Reliability::TryReliable}) {
      for (auto [rows, cols] : sizes) {
        SCOPED_TRACE(fmt::format("{} {}x{} of type {}", mode, rows, cols, static_cast<int>(variable_type_of<T>)));
        ++id;
        expect_exchange(mode, id, pattern<T>(rows, cols, static_cast<int>(id)));
      }
    }
  }
};

TEST_F(CannonTest, MatricesOfEveryTypeAndSizeArriveAsSent) {
  start_pair();
  std::uint32_t id = 100;
  exchange_all_sizes<double>(id);
  exchange_all_sizes<float>(id);
  exchange_all_sizes<std::int32_t>(id);
  exchange_all_sizes<std::uint8_t>(id);
  // 16 MiB of 64-bit floats.
  for (Reliability mode : {Reliability::Reliable, Reliability::TryReliable}) {
    SCOPED_TRACE(fmt::format("{} 16 MiB", mode));
    expect_exchange(mode, ++id, pattern<double>(2048, 1024, 5));
  }
}

TEST_F(CannonTest, ACatchTakesEverySampleStoredOldestFirstAndLeavesLaterOnes) {
  start_pair();
  const auto b = address("b", Reliability::Reliable);
  for (int v : {1, 2, 3}) ASSERT_TRUE(shoot(*a_, {b}, 5, pattern<double>(1, 1, v)).ok());
  auto first = catch_within<double>(*b_, 5);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*first)[i].data[0], i + 1);

  ASSERT_TRUE(shoot(*a_, {b}, 5, pattern<double>(1, 1, 4)).ok());
  auto second = catch_within<double>(*b_, 5);
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ(second->front().data[0], 4);
}

TEST_F(CannonTest, ACatchWaitsThroughOtherIdsAndConcurrentCatchesSplitTheSamples) {
  start_pair();
  const auto b = address("b", Reliability::Reliable);
  auto waiting = std::async(std::launch::async, [&] { return catch_within<double>(*b_, 7); });
  auto ready = [](auto& f) { return f.wait_for(0ms) == std::future_status::ready; };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(shoot(*a_, {b}, 3, pattern<double>(1, 1)).ok());
  std::this_thread::sleep_for(200ms);  // time for the woken catch to look and wait again
  EXPECT_FALSE(ready(waiting));
  EXPECT_EQ(stored(*b_, 3), 3u) << "samples of another id stay stored";

  auto other = std::async(std::launch::async, [&] { return catch_within<double>(*b_, 7); });
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(shoot(*a_, {b}, 7, pattern<double>(1, 1, 70)).ok());
  ASSERT_TRUE(eventually([&] { return ready(waiting) || ready(other); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_NE(ready(waiting), ready(other)) << "one catch gets the sample, the other waits on";
  ASSERT_TRUE(shoot(*a_, {b}, 7, pattern<double>(1, 1, 71)).ok());
  auto x = waiting.get();
  auto y = other.get();
  ASSERT_TRUE(x.ok() && y.ok());
  EXPECT_EQ(x->size() + y->size(), 2u);
}

// A shut-down ship (torpedoed, or cut off from its coordinator for good) can be routed no data any
// more: a waiting catch ends with Cancelled instead of blocking its caller for ever, and what was
// stored stays for a catch that finds it at once.
TEST_F(CannonTest, AWaitingCatchEndsWhenTheShipShutsDownAndStoredDataStays) {
  start_pair();
  ASSERT_TRUE(shoot(*a_, {address("b", Reliability::Reliable)}, 3, pattern<double>(1, 1, 30)).ok());
  auto waiting = std::async(std::launch::async, [&] { return catch_within<double>(*b_, 7); });
  std::this_thread::sleep_for(100ms);  // lets the catch reach its wait
  b_->shutdown().cancel();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << "the catch still waits after the shutdown";
  auto ended = waiting.get();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().kind, nk::ErrorKind::Cancelled) << ended.error().message;
  EXPECT_EQ(stored(*b_, 3), 1u);
  auto kept = catch_within<double>(*b_, 3, 1s);
  ASSERT_TRUE(kept.ok()) << kept.error().message;
  EXPECT_EQ(kept->front().data[0], 30);
}

// The source of a catch is killed: once b's peer monitor declares it dead, the waiting catch ends
// naming it, and so does a later one at once; what is stored under the id is still returned.
TEST_F(CannonTest, ACatchFromASourceDeclaredDeadEndsNamingItAndStoredDataStays) {
  start_pair();
  coord_->send("b", net::Packet::of(net::PacketKind::RatAction{
                        "m", Action(Action::Catch{address("a", Reliability::Reliable), 21}), false}));
  ASSERT_TRUE(eventually([&] { return testing::ShipProbe::state(*b_).peer_monitors->read()->contains("a"); }));
  auto waiting = std::async(std::launch::async,
                            [&] { return rt_->block_on(nk::async::timeout(20s, b_->catch_arrays<double>(21, "a"))); });
  std::this_thread::sleep_for(100ms);  // lets the catch reach its wait
  a_->close();
  ASSERT_EQ(waiting.wait_for(25s), std::future_status::ready);
  auto ended = waiting.get();
  ASSERT_TRUE(ended.ok()) << "the catch ran into the test's limit: " << ended.error().message;
  ASSERT_FALSE(ended->ok());
  EXPECT_EQ(ended->error().message, "the source a was declared dead while waiting for data id 21");
  EXPECT_TRUE(wait_for_line("Peer a declared dead after 3 consecutive ping failures", 1s));

  auto again = rt_->block_on(nk::async::timeout(5s, b_->catch_arrays<double>(21, "a")));
  ASSERT_TRUE(again.ok()) << "a later catch from the dead source waited";
  EXPECT_FALSE(again->ok());
  store(*b_, 21, {nk_archive::to_bytes(pattern<double>(1, 1, 9)).value(), VariableType::F64, "m"});
  auto stored_first = rt_->block_on(nk::async::timeout(5s, b_->catch_arrays<double>(21, "a")));
  ASSERT_TRUE(stored_first.ok() && stored_first->ok());
  EXPECT_EQ((*stored_first)->front().decode().data, std::vector<double>{9});
}

TEST_F(CannonTest, ASampleOfAnotherElementTypeIsRefusedNamingBoth) {
  start_pair();
  const auto b = address("b", Reliability::Reliable);
  struct Case {
    std::string name;
    std::function<nk::Result<void>(std::uint32_t)> send;
    std::function<nk::Result<std::size_t>(std::uint32_t)> ask;
    std::string sent_as, asked_as;
  };
  auto ask = [this]<class T>(std::uint32_t id, T*) -> nk::Result<std::size_t> {
    auto r = catch_within<T>(*b_, id);
    if (!r) return std::move(r).error();
    return r->size();
  };
  // Every one of these passes the archive's own validation: the sizes fit.
  const Case cases[] = {
      {.name = "f32 as i32",
       .send = [&](std::uint32_t id) { return shoot(*a_, {b}, id, pattern<float>(2, 2)); },
       .ask = [&](std::uint32_t id) { return ask(id, static_cast<std::int32_t*>(nullptr)); },
       .sent_as = "F32",
       .asked_as = "I32"},
      {.name = "f64 as u8",
       .send = [&](std::uint32_t id) { return shoot(*a_, {b}, id, pattern<double>(2, 2)); },
       .ask = [&](std::uint32_t id) { return ask(id, static_cast<std::uint8_t*>(nullptr)); },
       .sent_as = "F64",
       .asked_as = "U8"},
      {.name = "i32 as f32",
       .send = [&](std::uint32_t id) { return shoot(*a_, {b}, id, pattern<std::int32_t>(2, 2)); },
       .ask = [&](std::uint32_t id) { return ask(id, static_cast<float*>(nullptr)); },
       .sent_as = "I32",
       .asked_as = "F32"},
  };
  std::uint32_t id = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.send(++id).ok());
    auto got = c.ask(id);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().message.find("sent as " + c.sent_as + " but " + c.asked_as + " was asked"), std::string::npos)
        << got.error().message;
    EXPECT_EQ(stored(*b_, id), 0u) << "the refused sample is gone";
  }
}

TEST_F(CannonTest, AMalformedPayloadIsRefusedAndTheHonestOneBesideItSurvives) {
  start_pair();
  auto archive_of = [](const auto& array) { return nk_archive::to_bytes(array).value(); };
  const auto f64 = archive_of(pattern<double>(4, 4));
  const auto u8 = archive_of(pattern<std::uint8_t>(3, 1));
  auto payload = [](VariableType t, std::span<const std::uint8_t> archive) {
    return net::build_data_payload(9, static_cast<std::uint8_t>(t), "m", archive);
  };
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {.name = "header only", .bytes = payload(VariableType::F64, {})},
      {.name = "truncated archive", .bytes = payload(VariableType::F64, f64.bytes().subspan(0, f64.size() - 20))},
      {.name = "byte archive named f64", .bytes = payload(VariableType::F64, u8.bytes())},
      {.name = "no element type", .bytes = payload(VariableType::Untyped, f64.bytes())},
      {.name = "unknown element type code",
       .bytes =
           [&] {
             auto p = payload(VariableType::F64, f64.bytes());
             p[4] = 9;
             return p;
           }()},
  };
  const auto key = client::target_data_key(0, "b");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = std::make_shared<std::promise<nk::zenoh::Reply>>();
    auto got = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(coord_->session()
                    .get(
                        key, {.payload = c.bytes, .timeout = 5000ms},
                        [reply, got](nk::zenoh::Reply r) {
                          if (!got->exchange(true)) reply->set_value(std::move(r));
                        },
                        [reply, got] {
                          if (!got->exchange(true))
                            reply->set_value(
                                nk::zenoh::Reply{.kind = nk::zenoh::ReplyKind::Timeout, .key = {}, .payload = {}});
                        })
                    .ok());
    EXPECT_EQ(reply->get_future().get().kind, nk::zenoh::ReplyKind::Error);
  }
  EXPECT_EQ(lines_with("Data payload rejected: ").size(), std::size(cases));
  EXPECT_EQ(stored(*b_, 9), 0u);

  expect_exchange(Reliability::Reliable, 9, pattern<double>(2, 3, 9));
}

// An archived catch reads stored samples in place without validating them again: what it returns
// must be the matrix sent, a small sample (copied at store) and a large one (kept where the layer
// put it) alike, and a sample of another element type is still refused.
TEST_F(CannonTest, AnArchivedCatchReadsSmallAndLargeSamplesAsSent) {
  start_pair();
  const auto b = address("b", Reliability::Reliable);
  auto kept = [&](std::uint32_t id) {
    auto guard = testing::ShipProbe::state(*b_).client->try_lock();
    return (*guard)->received_data()->read()->by_id.at(id).front().bytes.is_kept();
  };
  struct Case {
    const char* name;
    std::size_t rows, cols;
    bool kept;
  };
  const Case cases[] = {
      {.name = "small", .rows = 3, .cols = 2, .kept = false},
      {.name = "large", .rows = 300, .cols = 100, .kept = true},  // 240 KB of elements
  };
  std::uint32_t id = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NetArray<double> sent = pattern<double>(c.rows, c.cols, static_cast<int>(++id));
    ASSERT_TRUE(shoot(*a_, {b}, id, sent).ok());
    ASSERT_EQ(kept(id), c.kept);
    auto caught = rt_->block_on(nk::async::timeout(20s, b_->catch_archived<double>(id)));
    ASSERT_TRUE(caught.ok() && caught->ok());
    ASSERT_EQ((*caught)->size(), 1u);
    const auto view = (*caught)->front().archived();
    EXPECT_EQ(view.get<&NetArray<double>::rows>(), c.rows);
    EXPECT_EQ(view.get<&NetArray<double>::cols>(), c.cols);
    const auto in_place = view.get<&NetArray<double>::data>().span();
    EXPECT_TRUE(std::equal(in_place.begin(), in_place.end(), sent.data.begin(), sent.data.end()));
    auto owned = (*caught)->front().deserialize();
    ASSERT_TRUE(owned.ok());
    EXPECT_TRUE(*owned == sent);

    ASSERT_TRUE(shoot(*a_, {b}, id, sent).ok());
    auto refused = rt_->block_on(nk::async::timeout(20s, b_->catch_archived<float>(id)));
    ASSERT_TRUE(refused.ok());
    ASSERT_FALSE(refused->ok());
    EXPECT_NE(refused->error().message.find("sent as F64 but F32 was asked"), std::string::npos)
        << refused->error().message;
  }
}

TEST_F(CannonTest, ADynamicCatchDecodesEachSampleByItsOwnType) {
  start_pair();
  const auto b = address("b", Reliability::Reliable);
  ASSERT_TRUE(shoot(*a_, {b}, 9, NetArray<double>{.cols = 2, .data = {1.5, 2, 3, 4}, .rows = 2}, "x").ok());
  ASSERT_TRUE(shoot(*a_, {b}, 9, NetArray<std::uint8_t>{.cols = 1, .data = {7, 255}, .rows = 2}, "y").ok());
  auto got = rt_->block_on(nk::async::timeout(10s, b_->catch_dyn(9)));
  ASSERT_TRUE(got.ok() && got->ok());
  const std::vector<DynSample> expected = {{"[1.5, 2, 3, 4] 2 x 2", VariableType::F64, "x"},
                                           {"[7, 255] 2 x 1", VariableType::U8, "y"}};
  EXPECT_EQ(**got, expected);

  // Only a sample stored without going through the responders can lack a type.
  const auto f64 = nk_archive::to_bytes(pattern<double>(1, 1)).value();
  store(*b_, 11, {nk_archive::AlignedBuffer::copy_of(f64.bytes()), VariableType::F64, "x"});
  store(*b_, 11, {nk_archive::AlignedBuffer::copy_of(f64.bytes()), VariableType::Untyped, "x"});
  auto untyped = rt_->block_on(b_->catch_dyn(11));
  ASSERT_FALSE(untyped.ok());
  EXPECT_EQ(untyped.error().message, "Received Variable without dynamic type info, could not decode.");
  EXPECT_EQ(stored(*b_, 11), 0u);
}

TEST_F(CannonTest, AReliableSendEndsAtItsBoundWithoutHoldingUpOtherExchanges) {
  start_pair();
  // A target that serves nothing, and one that refuses everything (with a line break in its reason,
  // which must not start a log line of its own).
  StandIn refuser(coord_->session(), client::target_data_key(0, "refuser"), StandIn::Mode::Refuse, "no\nforged");
  struct Case {
    std::string target;
    std::string last;
  };
  for (const Case& c : {Case{"gone", "no reply"}, Case{"refuser", R"(no\nforged)"}}) {
    SCOPED_TRACE(c.target);
    log_.clear();
    const auto start = Clock::now();
    auto shot = std::async(std::launch::async, [&] {
      auto r = shoot(*a_, {address(c.target, Reliability::Reliable)}, 3, pattern<double>(1, 1), "v");
      return std::pair{std::move(r), Clock::now()};
    });
    std::this_thread::sleep_for(300ms);  // the shoot is waiting on its target by now
    // A routing question beside it; nothing answers it, so it ends by its own limit, at its own pace.
    auto asked = std::async(std::launch::async, [&] {
      auto r = rt_->block_on(a_->ask_for_action("w"));
      return std::pair{std::move(r), Clock::now()};
    });
    auto [result, shot_done] = shot.get();
    const auto took = shot_done - start;
    ASSERT_FALSE(result.ok());
    const std::string& text = result.error().message;
    EXPECT_NE(text.find(fmt::format("Reliable send of 'v' to '{}' not acknowledged after ", c.target)),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" attempts in "), std::string::npos) << text;
    EXPECT_NE(text.find(c.last), std::string::npos) << text;
    EXPECT_GE(took, client::kReliableSendLimit - 100ms);
    EXPECT_LT(took, client::kReliableSendLimit + 2s);
    auto [question, asked_done] = asked.get();
    EXPECT_EQ(question.error().message, "no routing answer for 'w' from the coordinator within 2s");
    EXPECT_LT(asked_done, shot_done) << "the question waited for the shoot to a dead target";
  }
  // One warning for the send, its repeats at DEBUG; every one with the line break escaped.
  EXPECT_EQ(lines_with(R"(Receiver error for id 3: no\nforged)").size(), 1u);
  EXPECT_GE(lines_with(R"(: no\nforged)").size(), 3u);
}

// A Reliable shoot waits for its targets side by side: three that never answer cost one send limit,
// not three. A target the peer monitor has declared dead fails at once, naming it, while the shoot
// still serves the others; once it answers pings again it is sent to as before.
TEST_F(CannonTest, AReliableShootWaitsForItsTargetsSideBySideAndADeadOneFailsAtOnce) {
  start_pair();
  {
    const auto start = Clock::now();
    auto shot = shoot(*a_,
                      {address("gone1", Reliability::Reliable), address("gone2", Reliability::Reliable),
                       address("gone3", Reliability::Reliable)},
                      3, pattern<double>(1, 1), "v");
    const auto took = Clock::now() - start;
    ASSERT_FALSE(shot.ok());
    EXPECT_EQ(shot.error().message.rfind("Reliable send of 'v' to 'gone1' not acknowledged after ", 0), 0u)
        << "the first target's failure is the shoot's: " << shot.error().message;
    EXPECT_LT(took, client::kReliableSendLimit + 2s) << "the targets were waited for one after another";
  }

  // c is a Reliable target of a's route: a's peer monitor pings it, finds nobody and declares it dead.
  coord_->send("a", net::Packet::of(net::PacketKind::RatAction{
                        "m", Action(Action::Shoot{{address("c", Reliability::Reliable)}, 21}), false}));
  auto& deaths = *testing::ShipProbe::state(*a_).peer_deaths;
  ASSERT_TRUE(eventually([&] { return deaths.is_dead("c"); }, 10s));
  const auto start = Clock::now();
  auto shot = shoot(*a_, {address("c", Reliability::Reliable), address("b", Reliability::Reliable)}, 21,
                    pattern<double>(1, 1, 5), "m");
  EXPECT_LT(Clock::now() - start, 1s) << "the shoot waited for the dead target";
  ASSERT_FALSE(shot.ok());
  EXPECT_EQ(shot.error().message,
            "Reliable send of 'm' to 'c' not attempted: c was declared dead and has not answered since");
  auto caught = catch_within<double>(*b_, 21, 5s);
  ASSERT_TRUE(caught.ok()) << "the live target beside the dead one got nothing: " << caught.error().message;
  EXPECT_EQ(caught->front().data, std::vector<double>{5});

  // c comes back: it answers pings and data queries again.
  auto ping = coord_->session().declare_queryable("nerok/0/heartbeat/c", [](nk::zenoh::Query q) {
    const std::uint8_t ack = 0;
    (void)q.reply(std::span(&ack, 1));
  });
  ASSERT_TRUE(ping.ok());
  StandIn c(coord_->session(), client::target_data_key(0, "c"), StandIn::Mode::Answer);
  ASSERT_TRUE(eventually([&] { return !deaths.is_dead("c"); }, 5s)) << "c answers pings but stays dead";
  EXPECT_TRUE(shoot(*a_, {address("c", Reliability::Reliable)}, 21, pattern<double>(1, 1, 6), "m").ok());
  EXPECT_EQ(c.queries(), 1u);
}

// A refusal (here a full store) stands until the receiver's host catches: the sender asks again
// only after growing pauses, so a send limit holds a handful of attempts, and it does not send a
// large payload again at all. A Reliable shoot still returns the refusal; a TryReliable one only
// logs it. The receiving ship logs one ERROR per refused payload, and counts its repeats.
TEST_F(CannonTest, ARefusedPayloadIsAskedAgainAfterGrowingPausesAndALargeOneNotAtAll) {
  start_pair();
  const std::string refusal = "store full: data id 3 already holds 32 samples not yet caught";
  struct Case {
    std::string target;
    Reliability mode;
    std::size_t rows;  // of 16 doubles: 1 is small, 8192 (1 MiB) large
    std::size_t min_attempts, max_attempts;
  };
  const Case cases[] = {
      {.target = "small", .mode = Reliability::Reliable, .rows = 1, .min_attempts = 4, .max_attempts = 8},
      {.target = "large", .mode = Reliability::Reliable, .rows = 8192, .min_attempts = 1, .max_attempts = 1},
      {.target = "trysmall", .mode = Reliability::TryReliable, .rows = 1, .min_attempts = 3, .max_attempts = 6},
      {.target = "trylarge", .mode = Reliability::TryReliable, .rows = 8192, .min_attempts = 1, .max_attempts = 1},
  };
  std::vector<std::unique_ptr<StandIn>> refusers;
  std::vector<std::future<std::pair<nk::Result<void>, Clock::duration>>> shots;
  for (const Case& c : cases) {
    refusers.push_back(std::make_unique<StandIn>(coord_->session(), client::target_data_key(0, c.target),
                                                 StandIn::Mode::Refuse, refusal));
  }
  // And b, a ship whose store of id 3 is full, refusing a Reliable 1 x 1 shoot for itself.
  for (int i = 0; i < static_cast<int>(client::StoreLimits{}.samples); ++i)
    store(*b_, 3, {nk_archive::to_bytes(pattern<double>(1, 1, i)).value(), VariableType::F64, "v"});
  std::this_thread::sleep_for(300ms);  // the stand-ins' declarations reach a
  for (const Case& c : cases) {
    shots.push_back(std::async(std::launch::async, [&, target = c.target, mode = c.mode, rows = c.rows] {
      const auto start = Clock::now();
      auto r = shoot(*a_, {address(target, mode)}, 3, pattern<double>(rows, 16), "v");
      return std::pair{std::move(r), Clock::now() - start};
    }));
  }
  const auto to_b = shoot(*a_, {address("b", Reliability::Reliable)}, 3, pattern<double>(1, 1), "v");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.target);
    auto [result, took] = shots[i].get();
    if (c.mode == Reliability::Reliable) {
      ASSERT_FALSE(result.ok());
      EXPECT_TRUE(result.error().is(nk::ErrorKind::Refused)) << result.error().message;
      EXPECT_NE(result.error().message.find(refusal), std::string::npos) << result.error().message;
      if (c.rows > 1) EXPECT_LT(took, 2s) << "the large payload's refusal did not end the send";
    } else {
      EXPECT_TRUE(result.ok()) << result.error().message;
      const std::string failed =
          fmt::format("Qos {{ reliability: TryReliable, durability: Volatile }} send 'v' to '{}' failed", c.target);
      EXPECT_TRUE(wait_for_line(failed, 5s));
    }
    const std::size_t attempts = refusers[i]->queries();
    std::printf("observed: %s: %zu attempts in %lld ms\n", c.target.c_str(), attempts,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_GE(attempts, c.min_attempts);
    EXPECT_LE(attempts, c.max_attempts);
  }
  std::size_t warnings = 0;
  for (const auto& line : lines_with("Receiver error for id 3"))
    if (line.level == nk::log::Level::Warn) ++warnings;
  EXPECT_EQ(warnings, 3u) << "one WARN per Reliable send (small, large, to b); its repeats at DEBUG";
  ASSERT_FALSE(to_b.ok());
  EXPECT_NE(to_b.error().message.find("store full: data id 3 already holds 32 samples"), std::string::npos)
      << to_b.error().message;
  const auto errors = lines_with("Data payload rejected: store full: data id 3");
  ASSERT_EQ(errors.size(), 1u) << "one ERROR for the refused payload";
  EXPECT_EQ(errors.front().level, nk::log::Level::Error);
  const auto repeats = lines_with("Data payload rejected again (");
  EXPECT_GE(repeats.size(), 3u);
  for (const auto& line : repeats) EXPECT_EQ(line.level, nk::log::Level::Debug);
  EXPECT_EQ(stored(*b_, 3), client::StoreLimits{}.samples) << "nothing stored was dropped";
}

// A large matrix travels one priority level below other data, so that a small exchange of another
// thread is not queued behind its fragments on the link both share; a small one keeps Data.
TEST_F(CannonTest, ALargeMatrixIsSentBelowTheDataPriority) {
  start_pair();
  StandIn stand_in(coord_->session(), client::target_data_key(0, "standin"), StandIn::Mode::Answer);
  struct Case {
    Reliability mode;
    std::size_t rows;
    nk::zenoh::Priority expected;
  };
  const Case cases[] = {{Reliability::Reliable, 1, nk::zenoh::Priority::Data},
                        {Reliability::Reliable, 1024, nk::zenoh::Priority::DataLow},
                        {Reliability::TryReliable, 1, nk::zenoh::Priority::Data},
                        {Reliability::TryReliable, 1024, nk::zenoh::Priority::DataLow}};
  std::uint32_t id = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} x 16", c.mode, c.rows));
    const std::size_t before = stand_in.queries();
    ASSERT_TRUE(shoot(*a_, {address("standin", c.mode)}, ++id, pattern<double>(c.rows, 16), "v").ok());
    ASSERT_TRUE(eventually([&] { return stand_in.queries() > before; }));
    EXPECT_EQ(nk::zenoh::to_string(stand_in.priorities().at(before)), nk::zenoh::to_string(c.expected));
  }
}

// A matrix the receiving layer would refuse is refused by the shoot itself, at once and naming the
// limit. The elements are pages mapped without memory behind them, which nothing may read.
TEST_F(CannonTest, AMatrixOverTheLayersMessageLimitIsRefusedBeforeAnythingIsSent) {
  start_pair();
  const std::size_t mapped = std::size_t{3} << 29;  // 1.5 GiB
  void* pages = ::mmap(nullptr, mapped, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  const auto* elements = static_cast<const std::uint8_t*>(pages);
  StandIn target(coord_->session(), client::target_data_key(0, "t"), StandIn::Mode::Answer);
  const std::vector<NetworkShipAddress> targets = {address("t", Reliability::Reliable),
                                                   address("t", Reliability::TryReliable)};
  for (const std::size_t n : {kMaxDataPayloadSize, mapped}) {
    SCOPED_TRACE(n);
    const net::NetArrayRef<std::uint8_t> data{.cols = 1, .data = std::span(elements, n), .rows = n};
    auto shot = rt_->block_on(a_->shoot<std::uint8_t>(targets, 4, data, VariableType::U8, "big"));
    ASSERT_FALSE(shot.ok());
    EXPECT_EQ(shot.error().message.rfind("'big' is too large to send: its data payload would be ", 0), 0u)
        << shot.error().message;
    EXPECT_NE(shot.error().message.find("a ship receives at most 1 GiB in one message"), std::string::npos)
        << shot.error().message;
    EXPECT_FALSE(NetworkShipImpl::prepare_shot<std::uint8_t>(data).has_value());
  }
  EXPECT_EQ(target.queries(), 0u);
  ::munmap(pages, mapped);
}

TEST_F(CannonTest, ARetainedPayloadIsReplayedToTheTargetsARouteUpdateAdds) {
  start_pair();
  const auto sent = pattern<float>(3, 2, 1);
  (*testing::ShipProbe::state(*a_).retained->write())["v"] = RetainedPayload{
      std::make_shared<const nk_archive::AlignedBuffer>(nk_archive::to_bytes(sent).value()), VariableType::F32};
  auto route = [](std::vector<NetworkShipAddress> targets, std::uint32_t id) {
    return net::Packet::of(net::PacketKind::RatAction{"v", Action(Action::Shoot{std::move(targets), id}), false});
  };
  const auto b = address("b", Reliability::TryReliable);
  coord_->send("a", route({b}, 12));
  auto first = catch_within<float>(*b_, 12, 5s);
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_EQ(first->size(), 1u);
  EXPECT_TRUE(first->front() == sent);

  // The same route again adds nobody; a route under another id adds all of its targets (a target
  // that is gone only costs a send task).
  coord_->send("a", route({b}, 12));
  coord_->send("a", route({b, address("gone", Reliability::TryReliable)}, 13));
  auto second = catch_within<float>(*b_, 13, 5s);
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(second->size(), 1u);
  EXPECT_EQ(stored(*b_, 12), 0u) << "the repeated route replayed nothing";
}

using Samples = std::vector<std::pair<std::string, int>>;  // (variable, marker byte)

ReceivedMap map_of(const std::map<std::uint32_t, Samples>& content) {
  ReceivedMap map;
  for (const auto& [id, samples] : content) {
    for (const auto& [variable, marker] : samples) {
      const std::uint8_t byte = static_cast<std::uint8_t>(marker);
      map[id].push_back({nk_archive::AlignedBuffer::copy_of(std::span(&byte, 1)), VariableType::U8, variable});
    }
  }
  return map;
}
std::map<std::uint32_t, Samples> content_of(const ReceivedMap& map) {
  std::map<std::uint32_t, Samples> out;
  for (const auto& [id, samples] : map)
    for (const auto& s : samples) out[id].push_back({s.variable, s.bytes.own()->data()[0]});
  return out;
}
std::optional<std::vector<int>> markers(const std::optional<std::vector<nk_archive::AlignedBuffer>>& taken) {
  if (!taken) return std::nullopt;
  std::vector<int> out;
  for (const auto& b : *taken) out.push_back(b.data()[0]);
  return out;
}

TEST(Take, TakeVariableTakesOnlyItsVariable) {
  struct Case {
    std::string name;
    std::map<std::uint32_t, Samples> before;
    std::string variable;
    std::optional<std::vector<int>> taken;
    std::map<std::uint32_t, Samples> after;
  };
  const Case cases[] = {
      {.name = "A from A B A",
       .before = {{1, {{"A", 1}, {"B", 2}, {"A", 3}}}},
       .variable = "A",
       .taken = std::vector<int>{1, 3},
       .after = {{1, {{"B", 2}}}}},
      {.name = "C from A B A",
       .before = {{1, {{"A", 1}, {"B", 2}, {"A", 3}}}},
       .variable = "C",
       .taken = std::nullopt,
       .after = {{1, {{"A", 1}, {"B", 2}, {"A", 3}}}}},
      {.name = "the last one", .before = {{1, {{"B", 2}}}}, .variable = "B", .taken = std::vector<int>{2}, .after = {}},
      {.name = "no such id",
       .before = {{2, {{"A", 1}}}},
       .variable = "A",
       .taken = std::nullopt,
       .after = {{2, {{"A", 1}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto map = map_of(c.before);
    EXPECT_EQ(markers(NetworkShipImpl::take_variable(map, 1, c.variable)), c.taken);
    EXPECT_EQ(content_of(map), c.after);
  }
}

TEST(Take, TakeForVariableFallsBackToAStaleIdAndCanKeepTheNewest) {
  testing::log_capture().take();
  struct Case {
    std::string name;
    std::map<std::uint32_t, Samples> before;
    bool newest_only;
    std::optional<std::vector<int>> taken;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {.name = "stale id",
       .before = {{7, {{"A", 1}}}},
       .newest_only = false,
       .taken = std::vector<int>{1},
       .logged = {"No 'A' under route id 5, taking stale id 7 instead"}},
      {.name = "newest of three",
       .before = {{5, {{"A", 1}, {"A", 2}, {"A", 3}}}},
       .newest_only = true,
       .taken = std::vector<int>{3},
       .logged = {"Dropping 2 stale 'A' sample(s) in favour of the newest"}},
      {.name = "all three",
       .before = {{5, {{"A", 1}, {"A", 2}, {"A", 3}}}},
       .newest_only = false,
       .taken = std::vector<int>{1, 2, 3},
       .logged = {}},
      {.name = "nowhere", .before = {{7, {{"B", 1}}}}, .newest_only = true, .taken = std::nullopt, .logged = {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto map = map_of(c.before);
    EXPECT_EQ(markers(NetworkShipImpl::take_for_variable(map, 5, "A", c.newest_only)), c.taken);
    std::vector<std::string> logged;
    for (const auto& l : testing::log_capture().take()) logged.push_back(l.message);
    EXPECT_EQ(logged, c.logged);
  }
}

}  // namespace
}  // namespace nk_sea::ship
