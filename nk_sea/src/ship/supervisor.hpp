// The connection supervisor: waits for a lost coordinator link and then shuts the ship down
// (ReconnectPolicy::Never) or re-registers with a doubling delay (Backoff).
#pragma once

#include "client/client.hpp"
#include <nk_async/broadcast.hpp>
#include <nk_async/cancellation.hpp>
#include <nk_async/channel.hpp>
#include <nk_async/oneshot.hpp>
#include <nk_sea/sea.hpp>
#include <nk_sea/timing.hpp>

#include <memory>

namespace nk_sea::ship {

// Where the supervisor hands each successful re-registration's inbound receiver (the coordinator
// packet listener's side); an empty sender drops them.
using RelinkSender = nk::async::UnboundedSender<nk::async::BroadcastReceiver<client::Inbound>>;

// Spawns the supervisor on the current runtime and detaches it.
void spawn_connection_supervisor(client::SharedClient client, std::shared_ptr<ConnectionState> connection,
                                 nk::async::CancellationToken shutdown, nk::async::OneshotReceiver<> link_lost,
                                 ReconnectPolicy policy, Timing timing, ShipKind kind, RelinkSender relinks = {});

}  // namespace nk_sea::ship
