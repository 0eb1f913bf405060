// The one way a ship waits for a packet from the coordinator on an inbound broadcast receiver: the
// registration's Welcome and ready Ack, a routing answer, the release Ack of a locked exchange.
//
// Rules for callers:
// - run it in a task of the ship's runtime, holding no plain lock (nk::Guarded and the like): it
//   waits on the network for as long as `PacketWait` allows;
// - `wanted` runs on each packet in arrival order until it accepts one; it may record what it
//   passes over (a routing answer for another variable), and must not wait;
// - the receiver keeps its place: a later wait on it sees the packets after the one returned.
#pragma once

#include <nk_async/broadcast.hpp>
#include <nk_async/cancellation.hpp>
#include <nk_async/runtime.hpp>
#include <nk_async/time.hpp>
#include <nk_common/result.hpp>
#include <nk_sea/client/client.hpp>
#include <nk_sea/net/packet.hpp>

#include <functional>
#include <optional>
#include <string_view>

namespace nk_sea::client {

// What ends a wait besides the wanted packet. Each end is an error told apart by its kind:
// TimedOut (the deadline), Cancelled (the token), Closed (every sender of the broadcast is gone),
// Other (a lag, unless `on_lag` is Wait).
struct PacketWait {
  // What falling behind the broadcast does:
  // - Wait: it is logged as "`what` lagged by n messages" under `log_target`, and the wait goes on;
  // - Report: it is logged so, and ends the wait with that text (a caller that acts on every
  //   report: the join loop puts its join again);
  // - Fail: it ends the wait with "fell behind the coordinator's packets while waiting for `what`: n
  //   missed" (the missed packets may have held the wanted one).
  enum class OnLag { Wait, Report, Fail };

  std::optional<nk::async::Clock::time_point> deadline{};  // none: no limit
  std::optional<nk::async::CancellationToken> cancel{};    // none: not cancellable
  OnLag on_lag = OnLag::Wait;
  std::string_view what = "Receiver";
  std::string_view log_target = "nk_sea::client";
};

// The first packet from `inbound` that `wanted` accepts.
nk::async::Task<nk::Result<net::Packet>> wait_for_packet(nk::async::BroadcastReceiver<Inbound>& inbound,
                                                         std::function<bool(const net::Packet&)> wanted,
                                                         PacketWait how);

}  // namespace nk_sea::client
