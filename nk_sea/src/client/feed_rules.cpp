/*
 * Decides where a coordinator sample goes, and keeps the receiver's silence watch, from values the
 * caller passes in. The watch restarts its count on each new stamp or reset; each look past the
 * deadline reports silence once alive, or else adds one tick toward the unanswered limit.
 */
#include "feed_rules.hpp"

#include <algorithm>

namespace nk_sea::client {

SampleRoute route_sample(const SampleFacts& facts) noexcept {
  if (facts.large) return SampleRoute::QueueRaw;  // decoding it would hold up the layer's thread
  // Checked after size, because a large sample has no decoded kind yet is queued rather than
  // dropped.
  if (facts.kind == nullptr) return SampleRoute::Drop;
  if (facts.kind->is<net::PacketKind::Wind>() || facts.queued_ahead) return SampleRoute::QueueDecoded;
  return SampleRoute::InPlace;
}

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

nanoseconds saturating_sum(nanoseconds disconnect, nanoseconds registration) {
  // Comparing before adding avoids overflow: with a registration timeout of nanoseconds::max() the
  // sum is never formed and max is returned.
  return registration >= nanoseconds::max() - disconnect ? nanoseconds::max() : disconnect + registration;
}

}  // namespace

CoordinatorWatch::CoordinatorWatch(nanoseconds disconnect_timeout, nanoseconds registration_timeout, TimePoint now,
                                   TimePoint stamp) noexcept
    : disconnect_timeout_(disconnect_timeout),
      tick_(std::min<nanoseconds>(disconnect_timeout, milliseconds(200))),
      unanswered_limit_(saturating_sum(disconnect_timeout, registration_timeout)),
      base_(now),
      seen_(stamp) {}

CoordinatorWatch::TimePoint CoordinatorWatch::deadline(bool alive) const noexcept {
  // Before alive, with a 200 ms tick and two ticks counted, the deadline is base_ plus 600 ms.
  const nanoseconds span = alive ? disconnect_timeout_ : tick_ * static_cast<std::int64_t>(ticks_ + 1);
  return base_ + std::chrono::duration_cast<TimePoint::duration>(span);
}

WatchVerdict CoordinatorWatch::look(TimePoint now, TimePoint stamp, bool alive, bool heartbeating) noexcept {
  if (stamp != seen_) {
    // The stamp is when the sample came, which may be well before this look.
    seen_ = stamp;
    base_ = stamp;
    ticks_ = 0;
    return WatchVerdict::Wait;
  }
  if (now < deadline(alive)) return WatchVerdict::Wait;
  if (alive) return WatchVerdict::Silent;
  ++ticks_;
  const nanoseconds silence = tick_ * static_cast<std::int64_t>(ticks_);
  // With a 3 s limit and a 200 ms tick, the fifteenth counted tick gives Unanswered.
  if (heartbeating && silence >= unanswered_limit_) return WatchVerdict::Unanswered;
  return WatchVerdict::Wait;
}

void CoordinatorWatch::reset(TimePoint now, TimePoint stamp) noexcept {
  base_ = now;
  seen_ = stamp;
  ticks_ = 0;
}

}  // namespace nk_sea::client
