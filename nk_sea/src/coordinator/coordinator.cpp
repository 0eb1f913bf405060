/*
 * Keeps the registry of connected ships (name to address, request broadcast and packet sender) and
 * turns route plans into actions sent down each ship's packet queue. register_client stores a
 * ship's info and then announces its name on a broadcast. wait_for_client subscribes to that
 * broadcast before its first look-up, so a registration that lands in between is still seen. Sends
 * either look up once and skip an absent ship (immediate sends, push_routes_for_var) or wait until
 * the ship registers. convert_action resolves plan names to addresses under the registry's read
 * lock, then applies per-target QoS overrides from RouteQos.
 */
#include "nk_sea/coordinator/coordinator.hpp"

#include <nk_log/log.hpp>
#include <nk_sea/strategies.hpp>

#include <variant>

namespace nk_sea::coordinator {

namespace {

constexpr const char* kTarget = "nk_sea::coordinator";

using nk::async::Task;
using nk_net::ActionPlan;

// Actions pushed by push_routes_for_var are always built unlocked; only rat_action_send passes a
// caller's flag.
net::Packet rat_action_packet(std::string variable, Action action, bool locked) {
  return net::Packet::of(
      net::PacketKind::RatAction{.variable = std::move(variable), .action = std::move(action), .locked = locked});
}

}  // namespace

// The packet receiver goes back to the caller in NewClient while the sender stays in ClientInfo,
// so whoever holds the registry entry writes and the new ship reads.
NewClient make_client(NetworkShipAddress address, std::size_t packet_capacity, std::size_t request_capacity) {
  auto [packets_tx, packets_rx] = put_queue<net::Packet>(packet_capacity);
  // The broadcast's own first receiver is dropped: request queues are handed out by subscription.
  auto requests = nk::async::broadcast<std::string>(request_capacity).first;
  return NewClient{
      .info =
          ClientInfo{.address = std::move(address), .requests = std::move(requests), .packets = std::move(packets_tx)},
      .packets = std::move(packets_rx),
  };
}

// Keyed by the (target, variable) pair; a second set for the same pair replaces the earlier QoS.
void RouteQos::set(std::string target, std::string variable, net::Qos qos) {
  map_.write()->insert_or_assign({std::move(target), std::move(variable)}, qos);
}

void RouteQos::erase(std::string_view target, std::string_view variable) {
  map_.write()->erase({std::string(target), std::string(variable)});
}

// The views are copied into an owned pair because the map's keys are owned strings; the read guard
// lives until the return.
std::optional<net::Qos> RouteQos::get(std::string_view target, std::string_view variable) const {
  const std::pair<std::string, std::string> key{target, variable};
  auto map = map_.read();
  auto it = map->find(key);
  if (it == map->end()) return std::nullopt;
  return it->second;
}

// As in make_client, the broadcast's first receiver is dropped; waiters get their own through
// wait_for_client's subscribe.
CoordinatorImpl CoordinatorImpl::create(std::size_t announcement_capacity) {
  return CoordinatorImpl{
      .clients = std::make_shared<nk::async::RwLock<ClientMap>>(),
      .new_clients = nk::async::broadcast<std::string>(announcement_capacity).first,
      .route_qos = std::make_shared<RouteQos>(),
  };
}

// The entry is inserted before the name is announced, so a waiter woken by the announcement finds
// it on its next look-up.
Task<void> CoordinatorImpl::register_client(std::string name, ClientInfo info) const {
  {
    auto map = co_await clients->write();
    map->insert_or_assign(name, std::move(info));
  }
  // Nobody waiting is no error: a later look-up finds the entry.
  auto announce = new_clients;
  (void)announce.send(std::move(name));
}

// True only when an entry of that name existed; no announcement is sent on removal.
Task<bool> CoordinatorImpl::unregister_client(std::string name) const {
  auto map = co_await clients->write();
  co_return map->erase(name) > 0;
}

Task<std::optional<ClientInfo>> CoordinatorImpl::find_client(std::string name) const {
  auto map = co_await clients->read();
  auto it = map->find(name);
  if (it == map->end()) co_return std::nullopt;
  co_return it->second;
}

// Fails only when the announcement broadcast closes; otherwise it waits as long as it takes for
// the name to register.
Task<nk::Result<ClientInfo>> CoordinatorImpl::wait_for_client(std::string client) const {
  // Subscribed before the first look-up, so a registration between the look-up and the wait is seen.
  auto announcements = new_clients.subscribe();
  for (;;) {
    if (auto info = co_await find_client(client)) co_return std::move(*info);
    for (;;) {
      // Announcements of other names are skipped without another look-up.
      auto name = co_await announcements.recv();
      if (name.is_closed()) co_return nk::Error("Client notification channel closed");
      // A lag may have swallowed the announcement we wait for: look again.
      if (name.is_lagged() || *name == client) break;
    }
  }
}

Task<nk::Result<nk::async::BroadcastReceiver<std::string>>> CoordinatorImpl::rat_action_request_queue(
    std::string client) const {
  NK_DEBUG(kTarget, "trying to get request queue");
  // Waits for the client to register, so this call can block until it does.
  auto info = co_await wait_for_client(std::move(client));
  if (!info.ok()) co_return std::move(info).error();
  // An entry whose request broadcast is not valid yields an error instead of a receiver.
  if (!info->requests.valid()) co_return nk::Error("Client has no request queue");
  co_return info->requests.subscribe();
}

// Each message becomes an unlabelled WindAt, and the whole batch travels as one Wind packet.
Task<nk::Result<void>> CoordinatorImpl::blow_wind(std::string client, std::vector<nk_net::BagMsg> wind) const {
  auto info = co_await wait_for_client(std::move(client));
  if (!info.ok()) co_return std::move(info).error();
  net::PacketKind::Wind packet;
  packet.items.reserve(wind.size());
  for (nk_net::BagMsg& msg : wind) packet.items.push_back(net::WindAt{.msg = std::move(msg), .label = std::nullopt});
  auto sent = co_await info->packets.send(net::Packet::of(std::move(packet)));
  if (!sent.ok()) co_return nk::err("Error while sending wind: {}", sent.error());
  co_return nk::ok();
}

Task<nk::Result<void>> CoordinatorImpl::push_routes_for_var(std::string variable, nk_net::Rules rules) const {
  const std::vector<std::string> ships = rules.all_ships_for_var(variable);
  std::vector<std::vector<ActionPlan>> plans;
  plans.reserve(ships.size());
  // Plans for every ship are computed from the rules first; converting and sending follow in a
  // second pass.
  for (const std::string& ship : ships) plans.push_back(get_strategies(rules, ship, variable, std::nullopt));

  for (std::size_t i = 0; i < ships.size(); ++i) {
    const std::string& ship = ships[i];
    // The reserved ship has its plans computed but is never sent a packet.
    if (ship == kReservedShip) continue;
    for (ActionPlan& plan : plans[i]) {
      // Each plan is converted on its own, taking the registry read lock again; a failed
      // conversion skips only that plan.
      auto action = co_await convert_action(std::move(plan), variable);
      if (!action.ok()) {
        NK_DEBUG(kTarget, "push_routes_for_var: cannot convert action for {}: {}", ship, action.error());
        continue;
      }
      // A ship not registered by now receives nothing, and a failed send is ignored; the method
      // reports success either way.
      auto info = co_await find_client(ship);
      if (!info) continue;
      (void)co_await info->packets.send(rat_action_packet(variable, std::move(action).value(), false));
    }
  }
  co_return nk::ok();
}

Task<nk::Result<void>> CoordinatorImpl::rat_action_send(std::string client, std::string variable, ActionPlan plan,
                                                        bool locked, bool immediate) const {
  // Immediate mode looks up once: an absent client counts as success and a send failure is
  // ignored. The other path waits for registration and reports send failures.
  if (immediate) {
    auto info = co_await find_client(std::move(client));
    // Returns before conversion, so an unknown client costs no registry read for the plan.
    if (!info) co_return nk::ok();
    auto action = co_await convert_action(std::move(plan), variable);
    if (!action.ok()) co_return std::move(action).error();
    (void)co_await info->packets.send(rat_action_packet(std::move(variable), std::move(action).value(), locked));
    co_return nk::ok();
  }
  auto info = co_await wait_for_client(std::move(client));
  if (!info.ok()) co_return std::move(info).error();
  auto action = co_await convert_action(std::move(plan), variable);
  if (!action.ok()) co_return std::move(action).error();
  auto sent = co_await info->packets.send(rat_action_packet(std::move(variable), std::move(action).value(), locked));
  if (!sent.ok()) co_return nk::err("Error while sending rat action: {}", sent.error());
  co_return nk::ok();
}

Task<nk::Result<Action>> CoordinatorImpl::convert_action(ActionPlan plan, std::string variable) const {
  // Held for the whole conversion, which never waits.
  auto map = co_await clients->read();
  co_return convert_action_in(*map, plan, variable);
}

nk::Result<Action> CoordinatorImpl::convert_action_in(const ClientMap& map, const ActionPlan& plan,
                                                      std::string_view variable) const {
  // Sail maps straight through; Catch needs a registered source; Shoot keeps only registered
  // targets.
  if (std::holds_alternative<ActionPlan::Sail>(plan.value)) return Action(Action::Sail{});

  if (const auto* c = std::get_if<ActionPlan::Catch>(&plan.value)) {
    // The override map is for what a ship sends to a target; a catch source keeps its own.
    auto source = map.find(c->source);
    // An unknown catch source is an error, unlike Shoot, whose unknown targets are only skipped.
    if (source == map.end()) return nk::Error("Unknown client.");
    return Action(Action::Catch{.source = source->second.address, .id = c->route_id});
  }

  const auto& shoot = std::get<ActionPlan::Shoot>(plan.value);
  Action::Shoot out{.targets = {}, .id = shoot.route_id};
  for (const std::string& target : shoot.targets) {
    auto it = map.find(target);
    if (it == map.end()) {
      NK_DEBUG(kTarget, "Skipping disconnected target '{}' while routing '{}'", target, variable);
      continue;
    }
    NetworkShipAddress address = it->second.address;
    // Taken only while the registry is read-locked: registry first, overrides second.
    if (auto qos = route_qos->get(target, variable)) address.node_mode = *qos;
    out.targets.push_back(std::move(address));
  }
  // A Shoot whose targets are all unregistered becomes Sail. For example, targets ["a", "b"] with
  // neither registered yields Sail, not an empty Shoot.
  if (out.targets.empty()) return Action(Action::Sail{});
  return Action(std::move(out));
}

}  // namespace nk_sea::coordinator
