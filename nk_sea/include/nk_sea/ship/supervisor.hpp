// The connection supervisor: waits for a lost coordinator link and then shuts the ship down
// (ReconnectPolicy::Never) or re-registers with a doubling delay (Backoff).
#pragma once

#include <nk_async/cancellation.hpp>
#include <nk_async/oneshot.hpp>
#include <nk_sea/client/client.hpp>
#include <nk_sea/sea.hpp>
#include <nk_sea/timing.hpp>

#include <memory>

namespace nk_sea::ship {

// Spawns the supervisor on the current runtime and detaches it.
void spawn_connection_supervisor(client::SharedClient client, std::shared_ptr<ConnectionState> connection,
                                 nk::async::CancellationToken shutdown, nk::async::OneshotReceiver<> link_lost,
                                 ReconnectPolicy policy, Timing timing, ShipKind kind);

}  // namespace nk_sea::ship
