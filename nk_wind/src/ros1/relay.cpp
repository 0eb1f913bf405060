#include <nk_wind/ros1/relay.hpp>

#include <nk_async/broadcast.hpp>
#include <nk_async/channel.hpp>
#include <nk_async/select.hpp>
#include <nk_async/time.hpp>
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
#include <fmt/ranges.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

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

// Once the ship has shut down: how long roscpp gets to hand the frames of the batches the ship
// acknowledged to their subscribers.
constexpr std::chrono::seconds kDeliveryBound{10};
// After that bound: how long the publishing loop, which no longer waits for room, gets to end
// before roscpp is shut down under it, and how long after that before the process ends anyway.
constexpr std::chrono::seconds kEndGrace{2};
// How often the end of a run looks whether roscpp still holds frames; it signals no such event.
constexpr std::chrono::milliseconds kDeliveryPoll{20};

// The end of a run, shared by the bridge and the task that bounds it.
struct Ending {
  std::atomic<bool> done{false};  // the bridge has stopped waiting for roscpp
};

// Bounds the relay's end once its ship has shut down, whatever roscpp is waiting for (a slow
// subscriber, or a master that does not answer an advertisement): until kDeliveryBound publishing
// waits for every subscriber that keeps up, after it nothing waits for room any more; if the bridge is still inside
// roscpp after kEndGrace, roscpp is shut down; if even that does not end it, the process ends with status 1.
nk::async::Task<void> bound_the_end(nk::async::CancellationToken shutdown, NodeOptions options,
                                    std::shared_ptr<Ending> ending) {
  co_await shutdown.cancelled();
  options.delivery->ship_ended(std::chrono::steady_clock::now() + kDeliveryBound);
  co_await nk::async::sleep(kDeliveryBound);
  options.stop.cancel();
  co_await nk::async::sleep(kEndGrace);
  if (ending->done) co_return;
  NK_WARN(kTarget, "Still inside roscpp {}s after the ship's end; shutting roscpp down",
          (kDeliveryBound + kEndGrace).count());
  std::thread(shut_down_roscpp).detach();  // it may wait for the master itself
  co_await nk::async::sleep(kEndGrace);
  if (ending->done) co_return;
  fmt::print(stderr, "Error: roscpp did not return within {}s of the ship's end\n",
             (kDeliveryBound + 2 * kEndGrace).count());
  std::fflush(stderr);
  std::_Exit(1);
}

// What the end of a run did not deliver: per subscriber node, what the drop-oldest rule took from it
// after the ship's end, and what was still queued for it when the wait ended.
std::string undelivered_line(const Delivery::Reckoning& reckoning) {
  std::size_t total = 0;
  std::vector<std::string> parts;
  for (const auto& d : reckoning.dropped) {
    total += d.count;
    parts.push_back(fmt::format("{} dropped for {} by the drop-oldest rule", d.count, d.node));
  }
  for (const auto& u : reckoning.undelivered) {
    total += u.count;
    parts.push_back(
        fmt::format("{} still undelivered to {} when the {}s bound expired", u.count, u.node, kDeliveryBound.count()));
  }
  return fmt::format("{} acknowledged messages did not reach their subscribers: {}", total, fmt::join(parts, "; "));
}

nk::async::Task<WindSource> ship_wind(std::shared_ptr<NetworkShipImpl> ship, nk_sea::ShipKind kind) {
  auto inbound = co_await ship->subscribe_coordinator();
  // Under ReconnectPolicy::Never only a torpedo or a lost coordinator link cancels the ship.
  auto torpedo = std::make_shared<nk::async::JoinHandle<bool>>(nk::async::spawn(
      watch_for_torpedo(inbound ? std::move(*inbound) : nk::async::BroadcastReceiver<Inbound>{}, ship->shutdown())));
  co_return WindSource{
      .next = [ship] { return ship->wait_for_wind(); },
      .shutdown = ship->shutdown(),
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
      .reconnect = std::nullopt, .timing = nk_sea::program_timing(), .bypass_action_cache = false};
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
  auto ending = std::make_shared<Ending>();
  auto bounding = nk::async::spawn(bound_the_end(ship->shutdown(), node_options, ending));
  NK_INFO(kTarget, "Wind initialized with ship {}", kind);

  auto [batches_tx, batches_rx] = nk::async::unbounded_channel<WindBatch>();
  auto source = co_await ship_wind(std::move(ship), kind);
  // Kept, unlike the heartbeat's: once the channel closes, its result says why the ship ended.
  auto forwarding = nk::async::spawn(forward_wind(std::move(source), std::move(batches_tx)));
  if (!ready.send()) NK_WARN(kTarget, "ros1 wind could not signal to be ready to handle requests");

  // Ends once the ship has shut down (forward_wind then stops taking wind) and every batch it
  // acknowledged is with roscpp.
  auto published = co_await publish_wind_batches(std::move(batches_rx), publishing);
  publishing.report_skipped();
  if (!published) {
    ending->done = true;
    bounding.abort();
    forwarding.abort();
    co_return published;
  }
  // Until roscpp has handed those frames to the subscribers connected now, or they have left.
  const Delivery& delivery = *node_options.delivery;
  while (delivery.held() > 0 && !node_options.stop.is_cancelled()) co_await nk::async::sleep(kDeliveryPoll);
  const auto reckoning = delivery.reckon();
  ending->done = true;
  bounding.abort();
  auto ended = co_await forwarding.join();
  nk::Result<void> reason = ended ? std::move(ended).value() : nk::Result<void>(std::move(ended).error());
  if (reckoning.dropped.empty() && reckoning.undelivered.empty()) co_return reason;
  const std::string lost = undelivered_line(reckoning);
  if (reason) co_return nk::err("{}", lost);
  NK_ERROR(kTarget, "{}", lost);
  co_return reason;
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
