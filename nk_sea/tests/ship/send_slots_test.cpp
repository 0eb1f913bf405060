// Send slots, the failure bookkeeping of a shoot and the send tasks, against stand-in receivers.
#include "ship/send_slots.hpp"

#include <nk_sea/ship/ship.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ship_pair.hpp"

namespace nk_sea::ship {
namespace {

using namespace std::chrono_literals;
using net::Reliability;
using testing::address;
using testing::Clock;
using testing::eventually;
using testing::pattern;
using testing::StandIn;

TEST(SendSlots, RememberFailureKeepsTheFirstRealErrorElseTheFirstBackpressure) {
  const nk::Error a = queue_full_error("v", "t", 32);
  const nk::Error b = nk::err("Failed to send data query: B");
  // A real failure whose text happens to say it: only the kind marks backpressure.
  const nk::Error c = nk::err("x: send queue full somewhere");
  const nk::Error d = nk::err("Failed to send data query: D");
  const nk::Error e = nk::err_of(nk::ErrorKind::Backpressure, "another full queue");
  struct Case {
    std::string name;
    std::vector<nk::Error> sequence;
    std::optional<nk::Error> kept;
  };
  const Case cases[] = {
      {.name = "A B C D", .sequence = {a, b, c, d}, .kept = b}, {.name = "A C", .sequence = {a, c}, .kept = c},
      {.name = "A E", .sequence = {a, e}, .kept = a},           {.name = "E B", .sequence = {e, b}, .kept = b},
      {.name = "B C", .sequence = {b, c}, .kept = b},           {.name = "none", .sequence = {}, .kept = std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<nk::Error> first;
    for (const auto& e : c.sequence) remember_failure(first, e);
    EXPECT_EQ(first, c.kept);
  }

  // The routine form is not run once a real error is kept.
  std::optional<nk::Error> first = b;
  bool built = false;
  remember_failure(first, [&] {
    built = true;
    return a;
  });
  EXPECT_FALSE(built);
  EXPECT_EQ(first, b);

  EXPECT_TRUE(is_backpressure(a));
  EXPECT_TRUE(is_backpressure(e));
  EXPECT_FALSE(is_backpressure(c));
  EXPECT_FALSE(is_backpressure(b));
  EXPECT_FALSE(is_backpressure(nk::err("send queue")));
  EXPECT_EQ(a.message, "send queue full: too many sends of 'v' already queued for 't' (8 on the wire, 32 waiting)");
}

TEST(SendSlots, AQueuedSendCountsUntilItIsDropped) {
  auto slots = SendSlots::new_();
  EXPECT_EQ(slots.slots->available_permits(), kSlotsPerPair);
  {
    slots.waiting->fetch_add(2);
    QueuedSend one(slots.waiting);
    QueuedSend two(slots.waiting);
    QueuedSend moved = std::move(two);
    EXPECT_EQ(slots.waiting->load(), 2u);
  }
  EXPECT_EQ(slots.waiting->load(), 0u);
}

class SendTaskTest : public testing::ShipPairTest {
 protected:
  std::size_t waiting(const std::string& target, const std::string& variable) {
    auto slots = testing::ShipProbe::state(*a_).send_slots->read();
    auto it = slots->find({target, variable});
    return it == slots->end() ? 0 : it->second.waiting->load();
  }
};

TEST_F(SendTaskTest, EachTargetAndVariableHasEightSlotsAndThirtyTwoWaiting) {
  start_pair();
  StandIn t(coord_->session(), client::target_data_key(0, "t"), StandIn::Mode::Hold);
  StandIn t2(coord_->session(), client::target_data_key(0, "t2"), StandIn::Mode::Hold);
  const auto data = pattern<double>(2, 2);
  const auto try_t = address("t", Reliability::TryReliable);

  for (int i = 0; i < 8; ++i) ASSERT_TRUE(shoot(*a_, {try_t}, 1, data, "v").ok());
  ASSERT_TRUE(eventually([&] { return t.queries() >= 8; }, 2s));
  for (std::size_t i = 1; i <= kMaxWaitingPerPair; ++i) {
    ASSERT_TRUE(shoot(*a_, {try_t}, 1, data, "v").ok());
    EXPECT_EQ(waiting("t", "v"), i);
  }
  // The next one is refused, and the same shoot still serves its other targets.
  auto refused = shoot(*a_, {try_t, address("t2", Reliability::TryReliable)}, 1, data, "v");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "send queue full: too many sends of 'v' already queued for 't' (8 on the wire, 32 waiting)");
  EXPECT_TRUE(refused.error().is(nk::ErrorKind::Backpressure));
  EXPECT_EQ(waiting("t", "v"), kMaxWaitingPerPair);
  EXPECT_TRUE(eventually([&] { return t2.queries() >= 1; }, 2s));

  // A best-effort send of the same pair (the map is keyed by name, not by reliability) is dropped.
  ASSERT_TRUE(shoot(*a_, {address("t", Reliability::BestEffort)}, 1, data, "v").ok());
  EXPECT_EQ(lines_with("Dropping Qos { reliability: BestEffort, durability: Volatile } message 'v' for 't': "
                       "send already in progress")
                .size(),
            1u);

  // Another variable to the same target is not held back.
  ASSERT_TRUE(shoot(*a_, {try_t}, 1, data, "w").ok());
  EXPECT_TRUE(eventually(
      [&] {
        auto vs = t.variables();
        return std::find(vs.begin(), vs.end(), "w") != vs.end();
      },
      2s));

  // An acknowledgement frees a slot for the longest-waiting send.
  t.release_newest("v");
  EXPECT_TRUE(eventually([&] { return waiting("t", "v") == kMaxWaitingPerPair - 1; }, 2s));
}

TEST_F(SendTaskTest, ATryReliableSendGivesUpWithinItsBudget) {
  start_pair();
  StandIn refuser(coord_->session(), client::target_data_key(0, "refuser"), StandIn::Mode::Refuse, "payload too short");
  struct Case {
    std::string target;
    std::string last_error;
  };
  for (const Case& c : {Case{"nobody", "data query completed without a reply: "},
                        Case{"refuser", "receiver rejected data: payload too short"}}) {
    SCOPED_TRACE(c.target);
    log_.clear();
    const auto start = Clock::now();
    ASSERT_TRUE(shoot(*a_, {address(c.target, Reliability::TryReliable)}, 2, pattern<float>(1, 1), "v").ok());
    const std::string failed =
        fmt::format("Qos {{ reliability: TryReliable, durability: Volatile }} send 'v' to '{}' failed", c.target);
    ASSERT_TRUE(wait_for_line(failed + ": ", 6s));
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 4s);
    const auto detail = lines_with(failed + ": ").front();
    EXPECT_EQ(detail.level, nk::log::Level::Debug);
    const std::string gave_up = fmt::format("Try-reliable send 'v' to '{}' gave up after ", c.target);
    EXPECT_NE(detail.message.find(gave_up), std::string::npos) << detail.message;
    EXPECT_NE(detail.message.find(" attempts (3000 ms budget): " + c.last_error), std::string::npos) << detail.message;
    EXPECT_EQ(lines_with(failed).front().level, nk::log::Level::Warn);
  }
}

// A receiver still busy with an attempt (here: holding it unanswered) gets no second copy of a large
// payload; a small one is repeated as before, each repeat marked as the same send.
TEST_F(SendTaskTest, AnUnansweredAttemptIsRepeatedOnlyForASmallPayload) {
  start_pair();
  struct Case {
    std::string target;
    std::size_t rows;
    bool repeated;
  };
  const Case cases[] = {
      {.target = "small", .rows = 1, .repeated = true},
      {.target = "large", .rows = client::kSingleAttemptSize / sizeof(double), .repeated = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    StandIn busy(coord_->session(), client::target_data_key(0, c.target), StandIn::Mode::Hold);
    ASSERT_TRUE(shoot(*a_, {address(c.target, Reliability::TryReliable)}, 2, pattern<double>(c.rows, 1), "v").ok());
    ASSERT_TRUE(wait_for_line(fmt::format("send 'v' to '{}' failed", c.target), 6s));
    if (c.repeated) {
      EXPECT_GT(busy.queries(), 1u);
      // Every attempt under one source number, which the receiver uses to store a repeat once; the
      // next shoot under another.
      const auto first = busy.sources();
      ASSERT_TRUE(first.front().has_value());
      for (const auto& s : first) EXPECT_EQ(s, first.front());
      log_.clear();
      ASSERT_TRUE(shoot(*a_, {address(c.target, Reliability::TryReliable)}, 2, pattern<double>(c.rows, 1), "v").ok());
      ASSERT_TRUE(wait_for_line(fmt::format("send 'v' to '{}' failed", c.target), 6s));
      const auto both = busy.sources();
      ASSERT_GT(both.size(), first.size());
      ASSERT_TRUE(both.back().has_value());
      EXPECT_NE(both.back()->sn, first.front()->sn);
      EXPECT_EQ(both.back()->zid, first.front()->zid);
    } else {
      EXPECT_EQ(busy.queries(), 1u) << "a large payload was sent again while the first copy was unanswered";
    }
  }
}

TEST_F(SendTaskTest, ASendThatLandsLaterSaysOnWhichAttempt) {
  start_pair();
  const auto start = Clock::now();
  // b is away for the first attempts: its key has no responder until the stand-in appears.
  ASSERT_TRUE(shoot(*a_, {address("late", Reliability::TryReliable)}, 2, pattern<float>(1, 1), "v").ok());
  std::this_thread::sleep_for(300ms);  // several attempts fail meanwhile
  StandIn late(coord_->session(), client::target_data_key(0, "late"), StandIn::Mode::Answer);
  ASSERT_TRUE(wait_for_line("Try-reliable send 'v' to 'late' landed on attempt ", 3s));
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_TRUE(lines_with("send 'v' to 'late' failed").empty());
}

}  // namespace
}  // namespace nk_sea::ship
