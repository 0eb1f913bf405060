// The rules of the coordinator feed (link.cpp) as plain values, without tasks, locks or clocks: where
// the subscription's callback hands a sample, and when the receiver task's watch gives the link up.
// Callers pass every time stamp in; nothing here reads a clock, takes a lock or logs.
#pragma once

#include <nk_sea/net/packet.hpp>

#include <chrono>
#include <cstdint>

namespace nk_sea::client {

// Where the callback hands one coordinator sample.
enum class SampleRoute {
  InPlace,       // delivered on the layer's thread, under the feed's gate
  QueueRaw,      // the undecoded bytes go to the receiver task, which decodes them
  QueueDecoded,  // the decoded packet goes to the receiver task
  Drop,          // it does not decode: logged and dropped
};

// What the callback knows of a sample when it chooses.
struct SampleFacts {
  bool large = false;                     // net::is_large(size): it is not decoded on the layer's thread
  const net::PacketKind* kind = nullptr;  // the decoded packet's kind; null when it did not decode
  bool queued_ahead = false;              // the gate holds an earlier packet for the task
};

// A large sample is queued raw whatever its kind (it is not decoded). A small one that does not
// decode is dropped, queued or not. A Wind is queued, since its copy into the wind inbox may wait
// for room; any other packet is queued while one is queued ahead, to keep arrival order, and
// handled in place otherwise.
SampleRoute route_sample(const SampleFacts& facts) noexcept;

// What a look at the watch says.
enum class WatchVerdict {
  Wait,        // nothing to report: wait until deadline()
  Silent,      // the coordinator answered once, then fell silent for the disconnect timeout
  Unanswered,  // the coordinator never answered within unanswered_limit()
};

// The receiver task's watch over the coordinator once its registration attempt has ended. Silence
// is counted from the latest sample stamp, or from the last reset (a queued packet handled). Until
// a CoordinatorAlive arrives the watch wakes every tick and counts silent ticks, and gives up after
// the unanswered limit, but only while the ship heartbeats (else the coordinator has nothing to
// answer); once alive it gives up after one disconnect timeout of silence.
class CoordinatorWatch {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Starts counting at `now`; `stamp` is the latest sample stamp so far (a later look that sees it
  // unchanged counts no new sample).
  CoordinatorWatch(std::chrono::nanoseconds disconnect_timeout, std::chrono::nanoseconds registration_timeout,
                   TimePoint now, TimePoint stamp) noexcept;

  // min(disconnect timeout, 200 ms).
  std::chrono::nanoseconds tick() const noexcept { return tick_; }
  // disconnect + registration timeout, saturating: a registration timeout meant as "never"
  // (nanoseconds::max()) makes the limit never, not a wrap into an instant loss.
  std::chrono::nanoseconds unanswered_limit() const noexcept { return unanswered_limit_; }

  // When the next look is due: one disconnect timeout after the count's start once alive, else the
  // end of the next silent tick.
  TimePoint deadline(bool alive) const noexcept;

  // A look at `now` with the latest sample stamp. A stamp other than the last one seen restarts
  // the count from that stamp. Before deadline(alive) it is Wait. At or after it, however late,
  // the look counts one silent tick only: a late wake leaves the next deadline in the past, and the
  // ticks missed are counted by the looks that follow.
  WatchVerdict look(TimePoint now, TimePoint stamp, bool alive, bool heartbeating) noexcept;

  // A fresh count from `now` (a queued packet was handled, after however long it waited for room).
  void reset(TimePoint now, TimePoint stamp) noexcept;

 private:
  std::chrono::nanoseconds disconnect_timeout_;
  std::chrono::nanoseconds tick_;
  std::chrono::nanoseconds unanswered_limit_;
  TimePoint base_;         // where the count starts
  TimePoint seen_;         // the latest stamp a look has seen
  std::uint64_t ticks_{};  // silent ticks since `base_`
};

}  // namespace nk_sea::client
