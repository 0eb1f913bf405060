// What acts on packets for a running ship: the coordinator packet listener (torpedo, routing
// updates and the peer monitors that follow from them), the torpedo-channel watcher, and the two
// route helpers the listener uses.
#pragma once

#include "client/client.hpp"
#include <nk_async/broadcast.hpp>
#include <nk_async/cancellation.hpp>
#include <nk_async/channel.hpp>
#include <nk_async/runtime.hpp>
#include <nk_sea/sea.hpp>
#include <nk_sea/ship/ship.hpp>
#include <nk_sea/timing.hpp>
#include <nk_zenoh/zenoh.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "state.hpp"

namespace nk_sea::ship {

// Names of the route partners to monitor: Reliable shoot targets, or a Reliable catch source.
// Called as `extract_peers(action)`; `ExtractPeers::unpad` is the name rule it applies.
struct ExtractPeers {
  std::set<std::string> operator()(const Action& action) const;
  // The name without every trailing '#'.
  static std::string unpad(std::string_view name);
};
inline constexpr ExtractPeers extract_peers{};

// Targets that `action` (a Shoot) adds to `previous` (a Shoot with the same data id), as
// (data id, targets in order); nothing when none were added or `action` is no Shoot.
std::optional<std::pair<std::uint32_t, std::vector<NetworkShipAddress>>> newly_added_shoot_targets(
    const std::optional<Action>& previous, const Action& action);

// What the listener owns from its spawn to its end: the ship's shared state and its own view of
// the coordinator link.
struct ListenerContext {
  std::shared_ptr<detail::ShipState> ship;
  nk::async::BroadcastReceiver<client::Inbound> inbound;
  std::map<std::string, std::set<std::string>> peers_by_variable;
  // The inbound receiver of each re-registration, from the supervisor (absent: none will come).
  std::optional<nk::async::UnboundedReceiver<nk::async::BroadcastReceiver<client::Inbound>>> relinks;
};

// Sends a retained payload to the targets a routing update added (shoot_bytes); a failure is
// logged. Spawned by the listener, which keeps no handle of it.
nk::async::Task<void> replay_retained(std::shared_ptr<nk::async::Runtime> runtime,
                                      std::shared_ptr<SendSlotMap> send_slots, client::SharedClient client,
                                      std::string variable, std::vector<NetworkShipAddress> targets,
                                      std::uint32_t data_id, RetainedPayload payload,
                                      std::shared_ptr<PeerDeaths> deaths = nullptr);

// Runs until the token is cancelled. When a link's broadcast closes it stops every monitor and
// waits for the next link from `relinks`, where it goes on and restarts the monitors; it ends
// when `relinks` closes too. At its end it aborts every monitor.
nk::async::Task<void> listen_coordinator(ListenerContext ctx);

// One signal on the torpedo channel cancels the ship; a closed channel ends the watch quietly.
nk::async::Task<void> watch_torpedo(nk::async::Receiver<client::Signal> torpedo, nk::async::CancellationToken shutdown);

}  // namespace nk_sea::ship
