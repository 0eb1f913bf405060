// Watching a Reliable route partner: ping its ping responder every heartbeat interval and report
// it to the coordinator with one PeerDead after peer_dead_threshold failures in a row; a partner
// that answers again after that is alive again (and reported again when it goes again).
#pragma once

#include "client/link_slot.hpp"
#include <nk_async/cancellation.hpp>
#include <nk_async/channel.hpp>
#include <nk_async/runtime.hpp>
#include <nk_common/result.hpp>
#include <nk_sea/net/packet.hpp>
#include <nk_sea/timing.hpp>
#include <nk_zenoh/zenoh.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace nk_sea::ship {

// One ping: a query without payload at priority data-high, with `limit` as its timeout (0: the
// session's default); the first reply decides.
nk::async::Task<nk::Result<void>> ping_peer(std::shared_ptr<nk::zenoh::Session> session, std::string key,
                                            std::chrono::milliseconds limit = std::chrono::milliseconds(0));

class PeerDeaths;

// Ends on the token (only while pausing) or when aborted; after reporting the peer it pings on.
// With `deaths`, it clears an earlier death mark of the peer when it starts and when the peer
// answers again, and marks the peer dead when it reports it, which ends the catches waiting for
// data from it and makes Reliable sends to it fail at once.
nk::async::Task<void> monitor_peer(std::string peer, std::shared_ptr<nk::zenoh::Session> session,
                                   std::uint16_t domain_id, client::Outbound outbound,
                                   nk::async::CancellationToken shutdown, Timing timing,
                                   std::shared_ptr<PeerDeaths> deaths = nullptr);

}  // namespace nk_sea::ship
