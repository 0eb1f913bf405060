#include <nk_wind/ros1/relay.hpp>

#include <nk_async/broadcast.hpp>
#include <nk_async/channel.hpp>
#include <nk_async/select.hpp>
#include <nk_log/log.hpp>
#include <nk_sea/logging.hpp>
#include <nk_sea/sea.hpp>
#include <nk_sea/ship/ship.hpp>
#include <nk_wind/ros1/config.hpp>
#include <nk_wind/ros1/forward_wind.hpp>
#include <nk_wind/ros1/publishing.hpp>
#include <nk_wind/ros1/roscpp_node.hpp>
#include <nk_wind/ros1/wind_batches.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace nk_wind::ros1 {
namespace {

using nk_sea::ship::NetworkShipImpl;

constexpr std::string_view kTarget = "ros1_relay";

// Ends as soon as the bridge signals or drops its sending end.
nk::async::Task<void> await_readiness(nk::async::OneshotReceiver<> ready) { (void)co_await ready.recv(); }

using Inbound = nk_sea::client::Inbound;

// Whether the coordinator torpedoed the ship: reads the packets the ship receives until one is a
// Torpedo, the packets end, or the ship shuts down. Packets that arrived before the shutdown are
// still read then, so a Torpedo that caused it is seen. Reading all along also lets the broadcast
// release each packet (wind batches included) as soon as the ship's own tasks have it.
nk::async::Task<bool> watch_for_torpedo(nk::async::BroadcastReceiver<Inbound> inbound,
                                        nk::async::CancellationToken shutdown) {
  auto is_torpedo = [](const Inbound& item) {
    return item.first.kind.get_if<nk_sea::net::PacketKind::Torpedo>() != nullptr;
  };
  for (;;) {
    auto got = co_await nk::async::select(inbound.recv(), shutdown.cancelled());
    if (got.index() == 1) break;
    auto& item = std::get<0>(got);
    if (item.is_closed()) co_return false;
    if (item && is_torpedo(*item)) co_return true;
  }
  for (;;) {
    auto item = inbound.try_recv();
    if (item.is_empty() || item.is_closed()) co_return false;
    if (item && is_torpedo(*item)) co_return true;
  }
}

// Once the ship has shut down, publishing stops waiting for room: a subscriber that stopped
// reading would otherwise hold the publishing loop, and so the relay's end, up for good.
nk::async::Task<void> stop_waiting_at_shutdown(nk::async::CancellationToken shutdown,
                                               nk::async::CancellationToken stop_waiting) {
  co_await shutdown.cancelled();
  stop_waiting.cancel();
}

nk::async::Task<WindSource> ship_wind(std::shared_ptr<NetworkShipImpl> ship, nk_sea::ShipKind kind) {
  std::optional<nk::async::BroadcastReceiver<Inbound>> inbound;
  {
    auto client = co_await ship->client->lock();
    inbound =
        client->coordinator_receive->with([](const auto& tx) -> std::optional<nk::async::BroadcastReceiver<Inbound>> {
          if (!tx) return std::nullopt;
          return tx->subscribe();
        });
  }
  // Under ReconnectPolicy::Never only a torpedo or a lost coordinator link cancels the ship.
  auto torpedo = std::make_shared<nk::async::JoinHandle<bool>>(nk::async::spawn(
      watch_for_torpedo(inbound ? std::move(*inbound) : nk::async::BroadcastReceiver<Inbound>{}, ship->shutdown)));
  co_return WindSource{
      .next = [ship] { return ship->wait_for_wind(); },
      .shutdown = ship->shutdown,
      .end_status = [torpedo, kind = std::move(kind)]() -> nk::async::Task<nk::Result<void>> {
        auto torpedoed = co_await torpedo->join();
        if (!torpedoed || !*torpedoed) co_return nk::err("{} lost its coordinator link", kind);
        NK_INFO(kTarget, "{} was torpedoed by the coordinator; the relay ends", kind);
        co_return nk::ok();
      },
  };
}

}  // namespace

nk_sea::NodeOptions relay_node_options() {
  return nk_sea::NodeOptions{
      .reconnect = std::nullopt, .timing = nk_sea::Timing{400, 200, 800, 2000, 3}, .bypass_action_cache = false};
}

nk::async::Task<nk::Result<void>> run_bridge(std::string master_uri, std::string name,
                                             nk::async::OneshotSender<> ready) {
  NodeOptions node_options;
  auto start = create_roscpp_node(master_uri, name, node_options);
  if (!start) co_return std::move(start).error();
  if (std::holds_alternative<NodeUnavailable>(*start)) co_return nk::ok();  // nothing to relay to
  std::unique_ptr<Ros1Node> node = std::move(std::get<std::unique_ptr<Ros1Node>>(*start));
  // Declared after the node: its publishers go first.
  Publishing publishing(*node);

  auto kind = nk_sea::ShipKind::Wind(name);
  constexpr bool kRmRulesOnDisconnect = false;
  auto started = co_await NetworkShipImpl::init(kind, relay_node_options(), kRelayQos, kRmRulesOnDisconnect);
  if (!started) co_return std::move(started).error();
  auto ship = std::make_shared<NetworkShipImpl>(std::move(started).value());
  NetworkShipImpl::spawn_heartbeat(ship).detach();
  auto stopping = nk::async::spawn(stop_waiting_at_shutdown(ship->shutdown, node_options.stop));
  NK_INFO(kTarget, "Wind initialized with ship {}", kind);

  auto [batches_tx, batches_rx] = nk::async::unbounded_channel<WindBatch>();
  auto source = co_await ship_wind(std::move(ship), kind);
  // Kept, unlike the heartbeat's: once the channel closes, its result says why the ship ended.
  auto forwarding = nk::async::spawn(forward_wind(std::move(source), std::move(batches_tx)));
  if (!ready.send()) NK_WARN(kTarget, "ros1 wind could not signal to be ready to handle requests");

  auto published = co_await publish_wind_batches(std::move(batches_rx), publishing);
  stopping.abort();
  if (!published) {
    forwarding.abort();
    co_return published;
  }
  auto ended = co_await forwarding.join();
  if (!ended) co_return std::move(ended).error();
  co_return std::move(ended).value();
}

nk::async::Task<nk::Result<void>> relay_main() {
  nk_sea::init_logging();
  auto config = read_relay_config();
  if (!config) co_return std::move(config).error();
  auto [ready_tx, ready_rx] = nk::async::oneshot<>();
  auto readiness = nk::async::spawn(await_readiness(std::move(ready_rx)));
  auto result = co_await run_bridge(std::move(config->master_uri), std::move(config->wind_name), std::move(ready_tx));
  // The bridge has signalled or dropped the sending end, so this ends at once; without it the
  // runtime, shut down right after, would report the task as dropped.
  (void)co_await readiness.join();
  co_return result;
}

int relay_exit_status() {
  auto runtime = nk::async::Runtime::create();
  if (!runtime) {
    fmt::print(stderr, "Failed building the Runtime: {}\n", runtime.error());
    return 1;
  }
  nk::Result<void> result = nk::ok();
  try {
    result = (*runtime)->block_on(relay_main());
  } catch (const std::exception& e) {
    result = nk::err("{}", e.what());  // a set-up fault stops the relay like any error
  }
  if (!result) {
    fmt::print(stderr, "Error: {}\n", result.error());
    std::fflush(stderr);
    return 1;
  }
  return 0;
}

}  // namespace nk_wind::ros1
