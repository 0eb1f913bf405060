// What a started ship shares between its handles and its listener: the handles of the Client, the
// maps the shoot, catch, routing question and listener work on, and what sends need without
// taking the Client lock (the session and the domain id, fixed for the ship's life).
//
// Rules for users inside nk_sea:
// - every field is set by the start-up before the ship is handed out and never replaced;
// - the maps are behind plain read/write locks (nk::Guarded) held only for one copy, insert, remove
//   or look-up, never across a wait and never together with the Client lock.
#pragma once

#include "client/client.hpp"
#include <nk_async/cancellation.hpp>
#include <nk_async/runtime.hpp>
#include <nk_async/sync.hpp>
#include <nk_async/time.hpp>
#include <nk_common/guarded.hpp>
#include <nk_sea/sea.hpp>
#include <nk_sea/ship/ship.hpp>
#include <nk_sea/timing.hpp>
#include <nk_zenoh/zenoh.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "send_slots.hpp"

namespace nk_sea::ship {

// The route partners that a peer monitor has declared dead, each as a token cancelled at that
// moment. The mark stays until the ship hears of the partner again: its monitor's ping is answered,
// or a new monitor of the same name starts (a route names it again after none did); so a catch or
// a Reliable send that begins after the declaration sees it too. Names are unpadded, as the
// monitors use them.
class PeerDeaths {
 public:
  // The partner's current token (cancelled while it is declared dead).
  nk::async::CancellationToken token_for(const std::string& peer) {
    return tokens_.write([&](auto& tokens) { return tokens[peer]; });
  }
  void declare_dead(const std::string& peer) { token_for(peer).cancel(); }
  // Whether the partner is declared dead now; records nothing for a name never seen.
  bool is_dead(const std::string& peer) const {
    return tokens_.read([&](const auto& tokens) {
      auto it = tokens.find(peer);
      return it != tokens.end() && it->second.is_cancelled();
    });
  }
  // A fresh, uncancelled token for the partner, when it was declared dead.
  void revive(const std::string& peer) {
    auto tokens = tokens_.write();
    auto it = tokens->find(peer);
    if (it != tokens->end() && it->second.is_cancelled()) it->second = nk::async::CancellationToken();
  }

 private:
  nk::Guarded<std::map<std::string, nk::async::CancellationToken>> tokens_;
};

using ActionCache =
    nk::Guarded<std::unordered_map<std::string, std::pair<Action, bool>>>;  // variable -> (action, locked)
using PeerMonitors = nk::Guarded<std::map<std::string, nk::async::AbortHandle>>;
using RetainedMap = nk::Guarded<std::unordered_map<std::string, RetainedPayload>>;
// (target, variable) -> its send slots.
struct SendSlotMap : nk::Guarded<std::map<std::pair<std::string, std::string>, SendSlots>> {};

namespace detail {

struct ShipState {
  client::SharedClient client;
  // The newest registration attempt's link: the heartbeat trigger, the outbound end and the
  // inbound subscriptions, read without the Client lock.
  std::shared_ptr<const client::LinkSlot> link;
  std::shared_ptr<nk::async::Mutex<nk::async::Clock::time_point>> last_activity;
  std::shared_ptr<nk::async::Runtime> runtime;
  // The Client's session and domain id, copied out once at start-up: a send reads them here and
  // so never waits for the Client lock, which a registration attempt holds across network waits.
  std::shared_ptr<nk::zenoh::Session> session;
  std::uint16_t domain_id = 0;
  nk::async::CancellationToken shutdown;
  std::shared_ptr<SendSlotMap> send_slots;
  std::shared_ptr<ActionCache> action_cache;
  std::shared_ptr<PeerMonitors> peer_monitors;
  std::shared_ptr<ConnectionState> connection;
  std::shared_ptr<RetainedMap> retained;
  Timing timing;
  bool bypass_action_cache = false;
  std::shared_ptr<PeerDeaths> peer_deaths;  // written by the peer monitors, read by catches
};

}  // namespace detail

}  // namespace nk_sea::ship
