#include "nk_sea/client/link.hpp"

#include <nk_async/select.hpp>
#include <nk_async/time.hpp>
#include <nk_common/fault.hpp>
#include <nk_log/log.hpp>
#include <nk_sea/duration.hpp>
#include <nk_sea/net/align.hpp>

#include <algorithm>
#include <variant>

#include "../fifo.hpp"

namespace nk_sea::client {

namespace {

constexpr const char* TARGET = "nk_sea::client";
constexpr std::uint8_t kHeartbeatByte = 0x00;

// Decodes one sample and hands the packet on. `watching` enables the CoordinatorAlive step.
nk::async::Task<void> handle_sample(ReceiverLink& link, const nk::zenoh::Sample& sample, bool watching, bool& alive) {
  auto aligned = net::align_bytes(sample.payload);
  auto packet = net::decode_packet(aligned.bytes());
  if (!packet) {
    NK_ERROR(TARGET, "Failed to deserialize coordinator packet: {}", packet.error());
    co_return;
  }
  if (watching && !alive && packet->kind.is<net::PacketKind::CoordinatorAlive>()) {
    NK_DEBUG(TARGET, "{} coordinator link ready. Disconnect threshold {}", link.kind,
             format_duration(link.disconnect_timeout));
    link.connection->mark_link_proven();
    alive = true;
  }
  if (packet->kind.is<net::PacketKind::Wind>() && link.wind_gate->load(std::memory_order_acquire) == link.attempt) {
    if (auto sent = co_await link.wind_inbox.send(*packet); !sent)
      NK_DEBUG(TARGET, "Failed to forward wind packet: {}", sent.error());
  }
  if (auto sent = link.inbound.send(Inbound{std::move(*packet), std::nullopt}); !sent)
    NK_DEBUG(TARGET, "Failed to forward coordinator packet: {}", sent.error());
}

void lose_link(ReceiverLink& link) { (void)link.link_lost.send(); }

}  // namespace

nk::zenoh::PublisherOptions coordinator_publisher_options(net::Reliability reliability) {
  using nk::zenoh::CongestionControl;
  nk::zenoh::PublisherOptions o{.reliability = nk::zenoh::Reliability::Reliable,
                                .congestion_control = CongestionControl::Block,
                                .priority = nk::zenoh::Priority::Data};
  switch (reliability) {
    case net::Reliability::Reliable:
      break;
    case net::Reliability::TryReliable:
      o.congestion_control = CongestionControl::BlockFirst;
      break;
    case net::Reliability::BestEffort:
      o.reliability = nk::zenoh::Reliability::BestEffort;
      o.congestion_control = CongestionControl::Drop;
      break;
  }
  return o;
}

nk::async::Task<void> publish_heartbeats(nk::zenoh::Publisher publisher, nk::async::Receiver<Signal> path) {
  while (co_await path.recv()) {
    if (auto r = publisher.put(std::span(&kHeartbeatByte, 1)); !r)
      NK_DEBUG(TARGET, "Failed to send dedicated coordinator heartbeat: {}", r.error());
  }
}

nk::async::Task<void> forward_to_coordinator(std::shared_ptr<nk::zenoh::Session> session, std::string key, net::Qos qos,
                                             nk::async::Receiver<net::Packet> outbound) {
  auto publisher = session->declare_publisher(key, coordinator_publisher_options(qos.reliability));
  if (!publisher) nk::fault("Failed to create coordinator publisher");
  while (auto packet = co_await outbound.recv()) {
    auto bytes = net::encode_packet(*packet);
    if (!bytes) nk::fault("Failed to serialize packet");
    // One refused put must not cut the ship off for good: it keeps heartbeating, so the
    // coordinator would see it alive while every later routing question failed.
    if (auto r = publisher->put(nk::zenoh::BytesView(bytes->bytes())); !r)
      NK_ERROR(TARGET, "Failed to send to coordinator: {}", r.error());
  }
}

nk::async::Task<void> receive_from_coordinator(ReceiverLink link) {
  auto& samples = link.subscription->samples;
  bool alive = false;

  // Registration phase: hand packets on until the attempt has ended, either way.
  for (;;) {
    auto next = co_await nk::async::select(samples.recv(), link.registered.recv());
    if (next.index() == 1) break;
    auto& sample = std::get<0>(next);
    if (!sample) {
      NK_WARN(TARGET, "Coordinator connection lost for {}: {}", link.kind, nk::async::kChannelClosed);
      lose_link(link);
      co_return;
    }
    co_await handle_sample(link, *sample, false, alive);
  }

  // Watch phase.
  using std::chrono::milliseconds;
  const auto tick = std::min<std::chrono::nanoseconds>(link.disconnect_timeout, milliseconds(200));
  // Saturating: a registration limit meant as "never" must not wrap into an instant loss.
  const auto unanswered_limit = link.registration_timeout >= std::chrono::nanoseconds::max() - link.disconnect_timeout
                                    ? std::chrono::nanoseconds::max()
                                    : link.disconnect_timeout + link.registration_timeout;
  std::chrono::nanoseconds silence{0};
  for (;;) {
    const auto wait = alive ? link.disconnect_timeout : tick;
    auto next = co_await nk::async::select_biased(
        samples.recv(), nk::async::sleep(std::chrono::duration_cast<nk::async::Duration>(wait)));
    if (next.index() == 0) {
      auto& sample = std::get<0>(next);
      if (!sample) {
        NK_WARN(TARGET, "Coordinator connection lost for {}: {}", link.kind, nk::async::kChannelClosed);
        lose_link(link);
        co_return;
      }
      silence = std::chrono::nanoseconds{0};
      co_await handle_sample(link, *sample, true, alive);
      continue;
    }
    if (alive) {
      NK_WARN(TARGET, "Coordinator heartbeat timeout for {} \u2014 coordinator unreachable", link.kind);
      lose_link(link);
      co_return;
    }
    silence += tick;
    if (link.connection->heartbeating.load(std::memory_order_acquire) && silence >= unanswered_limit) {
      NK_WARN(TARGET, "Coordinator never answered {} within {} \u2014 treating as unreachable", link.kind,
              format_duration(unanswered_limit));
      lose_link(link);
      co_return;
    }
  }
}

}  // namespace nk_sea::client
