#include "nk_sea/ship/ship.hpp"

#include "duration.hpp"
#include "listener.hpp"
#include "supervisor.hpp"
#include <nk_async/oneshot.hpp>
#include <nk_async/select.hpp>
#include <nk_log/log.hpp>
#include <nk_sea/network.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

#include "attempt.hpp"
#include "state.hpp"

namespace nk_sea::ship {

namespace {

constexpr const char* kTarget = "nk_sea::ship";

nk::async::Task<void> heartbeat_loop(std::shared_ptr<NetworkShipImpl> ship, nk::async::CancellationToken shutdown,
                                     std::chrono::nanoseconds period) {
  for (;;) {
    auto woke = co_await nk::async::select(shutdown.cancelled(), nk::async::sleep(period));
    if (woke.index() == 0) co_return;
    if (auto r = co_await ship->send_heartbeat(); !r) NK_WARN(kTarget, "Failed to send heartbeat: {}", r.error());
  }
}

nk::async::Task<void> release_torpedo(TorpedoSender) { co_return; }

// A send task ends at the latest after twice its send limit (a wait for a slot, then the send).
constexpr std::chrono::milliseconds kSendDrainLimit = std::max(2 * kTryReliableSendLimit, kBestEffortSendLimit);
constexpr std::chrono::milliseconds kSendDrainPoll{2};

// No send task is running or waiting: every pair has all its slots and nobody queued for one. A
// shoot takes its slot (or joins the queue) before it spawns the task, so a started task is seen.
bool send_tasks_idle(const SendSlotMap& slots) {
  auto map = slots.read();
  for (const auto& [pair, s] : *map) {
    if (s.slots->available_permits() < kSlotsPerPair || s.waiting->load(std::memory_order_relaxed) > 0) return false;
  }
  return true;
}

// `registration_timeout_ms` before now, or the clock's origin when that lies further back.
nk::async::Clock::time_point before_now(std::chrono::nanoseconds d) {
  const auto now = nk::async::Clock::now();
  const auto since_origin = now.time_since_epoch();
  return now - std::min<nk::async::Duration>(std::chrono::duration_cast<nk::async::Duration>(d), since_origin);
}

}  // namespace

nk::async::Task<nk::Result<NetworkShipImpl>> NetworkShipImpl::init(ShipKind kind, NodeOptions options, net::Qos qos,
                                                                   bool rm_rules_on_disconnect) {
  return init_with_coord_start(std::move(kind), std::move(options), qos, rm_rules_on_disconnect, release_torpedo);
}

nk::async::Task<nk::Result<NetworkShipImpl>> NetworkShipImpl::init_with_coord_start(ShipKind kind, NodeOptions options,
                                                                                    net::Qos qos,
                                                                                    bool rm_rules_on_disconnect,
                                                                                    CoordStartHook hook) {
  constexpr bool kCoordinatorRole = false;
  return init_with_coord_start_impl(std::move(kind), std::move(options), qos, rm_rules_on_disconnect, std::move(hook),
                                    [] { return network::open_zenoh_session(kCoordinatorRole); });
}

nk::async::Task<nk::Result<NetworkShipImpl>> NetworkShipImpl::init_on_session(ShipKind kind, NodeOptions options,
                                                                              net::Qos qos, bool rm_rules_on_disconnect,
                                                                              CoordStartHook hook,
                                                                              client::SessionOpener open_session) {
  return init_with_coord_start_impl(std::move(kind), std::move(options), qos, rm_rules_on_disconnect, std::move(hook),
                                    std::move(open_session));
}

nk::async::Task<nk::Result<NetworkShipImpl>> NetworkShipImpl::init_with_coord_start_impl(
    ShipKind kind, NodeOptions options, net::Qos qos, bool rm_rules_on_disconnect, CoordStartHook hook,
    client::SessionOpener open_session) {
  const ReconnectPolicy policy = options.reconnect_policy(qos);
  auto [torpedo_tx, torpedo_rx] = nk::async::channel<client::Signal>(1);
  auto connection = ConnectionState::create();
  auto built = co_await client::Client::init(kind, options.timing, qos, rm_rules_on_disconnect, connection,
                                             std::move(open_session));
  if (!built) co_return std::move(built).error();
  auto link = built->link();
  // Fixed for the ship's life: a send reads them here and never waits for the Client lock.
  auto session = built->session();
  const std::uint16_t domain_id = built->domain_id();
  auto client = std::make_shared<nk::async::Mutex<client::Client>>(std::move(built).value());

  NK_INFO(kTarget, "{} Registering for network...", kind);
  auto attempt = co_await detail::attempt_registration(client, options.timing);
  if (std::holds_alternative<detail::AttemptTimedOut>(attempt)) {
    co_await hook(std::move(torpedo_tx));
    torpedo_tx = {};
    attempt = co_await detail::attempt_registration(client, options.timing);
    if (std::holds_alternative<detail::AttemptTimedOut>(attempt))
      co_return nk::err("{} Registration timed out \u2014 no coordinator reachable", kind);
  }
  if (auto* e = std::get_if<nk::Error>(&attempt)) co_return std::move(*e);
  NK_INFO(kTarget, "{} Registered.", kind);
  auto registration = std::get<client::Registration>(std::move(attempt));

  nk::async::CancellationToken shutdown;
  auto [relinks_tx, relinks_rx] = nk::async::unbounded_channel<nk::async::BroadcastReceiver<client::Inbound>>();
  spawn_connection_supervisor(client, connection, shutdown, std::move(registration.link_lost), policy, options.timing,
                              kind, std::move(relinks_tx));
  nk::async::spawn(watch_torpedo(std::move(torpedo_rx), shutdown));

  // The listener reads the subscription the registration made before its first join, so it also
  // sees what the coordinator sent between the Welcome and now.
  auto state = std::make_shared<detail::ShipState>(detail::ShipState{
      .client = client,
      .link = std::move(link),
      .last_activity = std::make_shared<nk::async::Mutex<nk::async::Clock::time_point>>(
          before_now(options.timing.registration_timeout())),
      .runtime = nk::async::Runtime::current(),
      .session = std::move(session),
      .domain_id = domain_id,
      .shutdown = shutdown,
      .send_slots = std::make_shared<SendSlotMap>(),
      .action_cache = std::make_shared<ActionCache>(),
      .peer_monitors = std::make_shared<PeerMonitors>(),
      .connection = connection,
      .retained = std::make_shared<RetainedMap>(),
      .timing = options.timing,
      .bypass_action_cache = options.bypass_action_cache,
      .peer_deaths = std::make_shared<PeerDeaths>(),
  });
  nk::async::spawn(listen_coordinator(ListenerContext{
      .ship = state,
      .inbound = std::move(registration.inbound),
      .peers_by_variable = {},
      .relinks = std::move(relinks_rx),
  }));
  NetworkShipImpl ship(std::move(state));
  // Leaving here releases the torpedo sender when the hook did not take it: a plain start's
  // watcher then sees its channel closed and ends.
  co_return std::move(ship);
}

nk::async::JoinHandle<void> NetworkShipImpl::spawn_heartbeat(std::shared_ptr<NetworkShipImpl> ship) {
  const auto& state = *ship->state_;
  state.connection->heartbeating.store(true, std::memory_order_release);
  auto shutdown = state.shutdown;
  const auto period = state.timing.heartbeat_interval();
  // The ship's own runtime, which is the current one wherever rat and ros1_relay call this; a
  // caller outside any runtime still gets a running loop.
  auto rt = state.runtime ? state.runtime : nk::async::Runtime::current();
  if (!rt) return nk::async::spawn(heartbeat_loop(std::move(ship), std::move(shutdown), period));
  return rt->spawn(heartbeat_loop(std::move(ship), std::move(shutdown), period));
}

nk::async::CancellationToken NetworkShipImpl::shutdown() const { return state_->shutdown; }

const ConnectionState& NetworkShipImpl::connection() const { return *state_->connection; }

std::shared_ptr<nk::async::Runtime> NetworkShipImpl::runtime() const { return state_->runtime; }

std::shared_ptr<nk::zenoh::Session> NetworkShipImpl::session() const { return state_->session; }

void NetworkShipImpl::close() {
  const auto& s = *state_;
  s.shutdown.cancel();
  if (!s.session) return;
  // A shoot reports success once its send tasks are started; closing under them would drop data
  // the host was told is on its way.
  if (s.send_slots) {
    const auto deadline = std::chrono::steady_clock::now() + kSendDrainLimit;
    while (!send_tasks_idle(*s.send_slots)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        NK_DEBUG(kTarget, "Closing the session with send tasks still running after {}",
                 format_duration(kSendDrainLimit));
        break;
      }
      std::this_thread::sleep_for(kSendDrainPoll);
    }
  }
  if (auto r = s.session->close(); !r) NK_WARN(kTarget, "Could not close the ship's session: {}", r.error());
}

nk::async::Task<nk::Result<void>> NetworkShipImpl::send_heartbeat() {
  auto state = state_;  // the ship may be released while this beat waits
  {
    auto last = co_await state->last_activity->lock();
    if (nk::async::Clock::now() - *last < state->timing.heartbeat_suppress()) co_return nk::ok();
  }
  auto path = state->link->heartbeat_path();
  if (!path) co_return nk::ok();
  switch (path->try_send(client::Signal{})) {
    case nk::async::TrySend::sent:
      break;
    case nk::async::TrySend::full:
      NK_DEBUG(kTarget, "Heartbeat already pending, skipping this beat");
      break;
    case nk::async::TrySend::closed:
      co_return nk::err(
          "heartbeat path is closed: this node is not reaching the coordinator and will be dropped by it");
  }
  const auto now = nk::async::Clock::now();
  *co_await state->last_activity->lock() = now;
  co_return nk::ok();
}

}  // namespace nk_sea::ship
