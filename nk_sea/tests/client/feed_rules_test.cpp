// The coordinator feed's rules on their own: where the callback hands a sample, and the receiver
// task's watch driven by a fake clock (plain time points) the way the task drives it.
#include "client/feed_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

namespace nk_sea::client::testing {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using TimePoint = CoordinatorWatch::TimePoint;

// The table pins route_sample: a decoded CoordinatorAlive is handled in place only when nothing is
// queued ahead of it, a decoded Wind is always queued decoded, a large sample is always queued raw
// whatever is queued, and a sample with neither a kind nor the large flag is dropped.
TEST(RouteSample, Cases) {
  // facts.kind holds the address of these locals, so they must outlive the cases array; both live
  // for the whole test.
  const net::PacketKind alive = net::PacketKind::CoordinatorAlive{};
  const net::PacketKind wind = net::PacketKind::Wind{};
  struct Case {
    std::string name;
    SampleFacts facts;
    SampleRoute route;
  };
  const Case cases[] = {
      {.name = "small, nothing queued", .facts = {.kind = &alive}, .route = SampleRoute::InPlace},
      {.name = "small, one queued ahead",
       .facts = {.kind = &alive, .queued_ahead = true},
       .route = SampleRoute::QueueDecoded},
      {.name = "wind, nothing queued", .facts = {.kind = &wind}, .route = SampleRoute::QueueDecoded},
      {.name = "wind, one queued ahead",
       .facts = {.kind = &wind, .queued_ahead = true},
       .route = SampleRoute::QueueDecoded},
      {.name = "large, not decoded", .facts = {.large = true}, .route = SampleRoute::QueueRaw},
      {.name = "large, one queued ahead",
       .facts = {.large = true, .queued_ahead = true},
       .route = SampleRoute::QueueRaw},
      {.name = "small, undecodable", .facts = {}, .route = SampleRoute::Drop},
      {.name = "small, undecodable, one queued ahead", .facts = {.queued_ahead = true}, .route = SampleRoute::Drop},
  };
  for (const auto& c : cases) {
    // Names the failing row, since every row shares the one EXPECT below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(route_sample(c.facts), c.route);
  }
}

// The cases expect the unanswered limit to be disconnect plus registration, held at
// nanoseconds::max instead of overflowing: 1s + (max − 1s) lands exactly on max, and 1s + (max −
// 1s − 1ns) gives max − 1ns, so the top is neither passed nor undershot. A 50ms disconnect timeout
// gives a 50ms tick instead of 200ms.
TEST(CoordinatorWatch, TickAndUnansweredLimit) {
  constexpr auto kNever = nanoseconds::max();
  struct Case {
    std::string name;
    nanoseconds disconnect;
    nanoseconds registration;
    nanoseconds tick;
    nanoseconds limit;
  };
  const Case cases[] = {
      {.name = "plain sum", .disconnect = 1s, .registration = 2s, .tick = 200ms, .limit = 3s},
      {.name = "a disconnect timeout under the tick",
       .disconnect = 50ms,
       .registration = 0ns,
       .tick = 50ms,
       .limit = 50ms},
      {.name = "registration never", .disconnect = 1s, .registration = kNever, .tick = 200ms, .limit = kNever},
      {.name = "a sum exactly at the top",
       .disconnect = 1s,
       .registration = kNever - 1s,
       .tick = 200ms,
       .limit = kNever},
      {.name = "a sum just under the top",
       .disconnect = 1s,
       .registration = kNever - 1s - 1ns,
       .tick = 200ms,
       .limit = kNever - 1ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both time points are zero here, because tick and the limit depend only on the two durations.
    const CoordinatorWatch watch(c.disconnect, c.registration, TimePoint{}, TimePoint{});
    EXPECT_EQ(watch.tick(), c.tick);
    EXPECT_EQ(watch.unanswered_limit(), c.limit);
  }
}

// Starting 1000s past the epoch keeps every real time apart from TimePoint{}, which
// World::stamp_at returns to mean no sample yet.
const TimePoint kStart = TimePoint{} + 1000s;  // when the watch starts; the times below count from it

// Looks at the edges of a deadline, and a late look.
TEST(CoordinatorWatch, LooksAroundTheDeadline) {
  {
    // While alive, the deadline is the stamp plus one disconnect timeout and is inclusive: 1ns
    // before it waits, at it the coordinator is silent.
    SCOPED_TRACE("alive: silence of one disconnect timeout");
    CoordinatorWatch watch(1s, 2s, kStart, kStart);
    EXPECT_EQ(watch.deadline(true), kStart + 1s);
    EXPECT_EQ(watch.look(kStart + 1s - 1ns, kStart, true, true), WatchVerdict::Wait);
    EXPECT_EQ(watch.look(kStart + 1s, kStart, true, true), WatchVerdict::Silent);
  }
  {
    // Not alive, each look moves the deadline one tick on from the previous deadline, not from the
    // look: a look at 10s still only moves it from 200ms to 400ms.
    SCOPED_TRACE("not alive: one tick a look, however late the look");
    CoordinatorWatch watch(1s, 2s, kStart, TimePoint{});
    EXPECT_EQ(watch.look(kStart + 200ms - 1ns, TimePoint{}, false, true), WatchVerdict::Wait);
    EXPECT_EQ(watch.deadline(false), kStart + 200ms);
    EXPECT_EQ(watch.look(kStart + 10s, TimePoint{}, false, true), WatchVerdict::Wait);
    EXPECT_EQ(watch.deadline(false), kStart + 400ms);  // already past: the next look is due at once
  }
  {
    // Seen at 10s, a stamp at 9s puts the not-alive deadline at 9s + 200ms and the alive one at 9s
    // + 1s = 10s, so the same look that saw it already finds silence when alive.
    SCOPED_TRACE("a new stamp, seen late, restarts the count from the stamp");
    CoordinatorWatch watch(1s, 2s, kStart, TimePoint{});
    EXPECT_EQ(watch.look(kStart + 10s, kStart + 9s, false, true), WatchVerdict::Wait);
    EXPECT_EQ(watch.deadline(false), kStart + 9s + 200ms);
    EXPECT_EQ(watch.deadline(true), kStart + 10s);
    EXPECT_EQ(watch.look(kStart + 10s, kStart + 9s, true, true), WatchVerdict::Silent);
  }
  {
    // The count restarts from the reset time, not from the older stamp, so the deadline is 5s + 1s
    // = 6s.
    SCOPED_TRACE("a reset starts a fresh count from its time");
    CoordinatorWatch watch(1s, 2s, kStart, kStart);
    watch.reset(kStart + 5s, kStart);
    EXPECT_EQ(watch.deadline(true), kStart + 6s);
    EXPECT_EQ(watch.look(kStart + 5s, kStart, true, true), WatchVerdict::Wait);
  }
}

// What the receiver task reads at a time, and how it is woken.
struct World {
  // With these defaults the watch has a 200ms tick and a 3s unanswered limit, the numbers the
  // driven cases below are built on.
  nanoseconds disconnect = 1s;
  nanoseconds registration = 2s;
  std::optional<nanoseconds> alive_from = std::nullopt;  // a CoordinatorAlive arrives (and stamps) then
  std::optional<nanoseconds> heartbeating_from = 0ns;    // none: the ship does not heartbeat
  nanoseconds wind_every = 0ns;                          // Wind samples stamped this often...
  nanoseconds wind_until = 0ns;                          // ...up to this time
  nanoseconds first_wake_late = 0ns;                     // the task's first wake is this late
  std::optional<nanoseconds> queued_at = std::nullopt;   // a Wind queued to the task then...
  nanoseconds queued_wait = 0ns;                         // ...waits this long for room in the inbox

  // Returns the latest stamp at or before t from the CoordinatorAlive, the queued Wind and the
  // periodic Wind. For example, with wind_every 5ms, wind_until 60s and t = kStart + 61s, min(61s,
  // 60s) = 60s floors to the multiple 60s, so the stamp is kStart + 60s.
  TimePoint stamp_at(TimePoint t) const {
    TimePoint stamp{};  // no sample yet
    const auto take = [&](nanoseconds at) {
      if (kStart + at <= t) stamp = std::max(stamp, kStart + at);
    };
    if (alive_from) take(*alive_from);
    if (queued_at) take(*queued_at);
    if (wind_every > 0ns) {
      const auto last = (std::min<nanoseconds>(t - kStart, wind_until) / wind_every) * wind_every;
      // A Wind at 0ns is not counted, so the periodic samples start at wind_every.
      if (last > 0ns) take(last);
    }
    return stamp;
  }
  bool alive_at(TimePoint t) const { return alive_from && kStart + *alive_from <= t; }
  // heartbeating_from defaults to 0ns, meaning the ship heartbeats from the start; nullopt means
  // it never does.
  bool heartbeating_at(TimePoint t) const { return heartbeating_from && kStart + *heartbeating_from <= t; }
};

// at is the time since kStart at which the loop ended, and looks counts the calls to look.
struct Outcome {
  WatchVerdict verdict = WatchVerdict::Wait;  // Wait: not lost within the hour
  nanoseconds at{};
  int looks = 0;
};

// Drives the watch as receive_from_coordinator does: reads `alive`, sleeps to the deadline (or
// takes a queued item first, handles it and resets), looks; until a loss or an hour.
Outcome drive(const World& w) {
  CoordinatorWatch watch(w.disconnect, w.registration, kStart, w.stamp_at(kStart));
  TimePoint now = kStart;
  bool queued = w.queued_at.has_value();
  Outcome out;
  // The one-hour cap keeps a case that is never lost from looping forever; it ends with the
  // verdict still Wait.
  while (now - kStart < 1h) {
    const bool alive = w.alive_at(now);
    // A deadline already passed is taken at the current time, so time never runs backwards and
    // missed ticks are looked at one after another.
    const TimePoint deadline = std::max(now, watch.deadline(alive));
    // A queued item that arrives by the deadline is handled first. Handling finishes after
    // queued_wait, the watch resets to that time, and no look is made: for example, queued at
    // 500ms with a 5s wait, the reset is at 5.5s, so an alive link is silent at 6.5s.
    if (queued && kStart + *w.queued_at <= deadline) {
      queued = false;
      now = std::max(now, kStart + *w.queued_at) + w.queued_wait;
      watch.reset(now, w.stamp_at(now));
      continue;
    }
    // Only the first wake is late.
    now = deadline + (out.looks == 0 ? w.first_wake_late : 0ns);
    ++out.looks;
    out.verdict = watch.look(now, w.stamp_at(now), alive, w.heartbeating_at(now));
    if (out.verdict != WatchVerdict::Wait) break;
  }
  out.at = now - kStart;
  return out;
}

// For example, a coordinator that never answers is looked at every 200ms, and the 15th look
// reaches the 3s limit. With a 10s late first wake, the first look is at 10.2s and the 14 overdue
// ticks follow at that same time, still 15 looks. A Wind burst ending at 60s is silent at 61s when
// alive, and unanswered at 63s when not.
TEST(CoordinatorWatch, DrivenCases) {
  struct Case {
    std::string name;
    World world;
    WatchVerdict verdict;  // Wait: never lost
    nanoseconds at = 0ns;
    // The look count is checked only for cases that give one.
    std::optional<int> looks = std::nullopt;
  };
  const Case cases[] = {
      {.name = "an answered coordinator falls silent",
       .world = {.alive_from = 0ns},
       .verdict = WatchVerdict::Silent,
       .at = 1s,
       .looks = 1},
      {.name = "silence is lost whether the ship heartbeats or not",
       .world = {.alive_from = 0ns, .heartbeating_from = std::nullopt},
       .verdict = WatchVerdict::Silent,
       .at = 1s},
      {.name = "a coordinator that never answers, a tick at a time",
       .world = {},
       .verdict = WatchVerdict::Unanswered,
       .at = 3s,
       .looks = 15},
      {.name = "a registration limit meant as never",
       .world = {.registration = nanoseconds::max()},
       .verdict = WatchVerdict::Wait},
      {.name = "a ship that does not heartbeat is not told it was never answered",
       .world = {.heartbeating_from = std::nullopt},
       .verdict = WatchVerdict::Wait},
      {.name = "heartbeating late: the silence so far counts at once",
       .world = {.heartbeating_from = 10s},
       .verdict = WatchVerdict::Unanswered,
       .at = 10s},
      {.name = "a burst of wind keeps the link until one disconnect timeout after its last sample",
       .world = {.alive_from = 0ns, .wind_every = 5ms, .wind_until = 60s},
       .verdict = WatchVerdict::Silent,
       .at = 61s},
      {.name = "a burst of wind before any answer",
       .world = {.wind_every = 3ms, .wind_until = 60s},
       .verdict = WatchVerdict::Unanswered,
       .at = 63s},
      {.name = "a late wake, not alive, counts one tick; the ticks missed follow at once",
       .world = {.first_wake_late = 10s},
       .verdict = WatchVerdict::Unanswered,
       .at = 10s + 200ms,
       .looks = 15},
      {.name = "a late wake, alive, is lost at once",
       .world = {.alive_from = 0ns, .first_wake_late = 10s},
       .verdict = WatchVerdict::Silent,
       .at = 11s,
       .looks = 1},
      {.name = "a queued Wind that waited for room: a fresh count from when it was handled",
       .world = {.alive_from = 0ns, .queued_at = 500ms, .queued_wait = 5s},
       .verdict = WatchVerdict::Silent,
       .at = 6500ms},
      {.name = "a queued Wind that waited for room, not alive: fresh ticks",
       .world = {.queued_at = 500ms, .queued_wait = 5s},
       .verdict = WatchVerdict::Unanswered,
       .at = 8500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = drive(c.world);
    EXPECT_EQ(out.verdict, c.verdict);
    // The time is compared only for a loss, since Wait just means the hour ran out.
    if (c.verdict != WatchVerdict::Wait) EXPECT_EQ(out.at, c.at);
    if (c.looks) EXPECT_EQ(out.looks, *c.looks);
  }
}

}  // namespace
}  // namespace nk_sea::client::testing
