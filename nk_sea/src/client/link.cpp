#include "link.hpp"

#include <malloc.h>

#include "duration.hpp"
#include <nk_archive/buffer.hpp>
#include <nk_async/select.hpp>
#include <nk_async/time.hpp>
#include <nk_common/fault.hpp>
#include <nk_log/log.hpp>
#include <nk_sea/net/align.hpp>
#include <nk_sea/net/large.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <variant>

#include "../fifo.hpp"
#include "feed_rules.hpp"
#include "session_end.hpp"

namespace nk_sea::client {

namespace {

constexpr const char* kTarget = "nk_sea::client";
constexpr std::uint8_t kHeartbeatByte = 0x00;
// From this size on, the memory of a received packet's fragments is handed back after its decode.
constexpr std::size_t kTrimAfter = std::size_t{16} << 20;

std::int64_t stamp_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(nk::async::Clock::now().time_since_epoch()).count();
}

// The latest sample's stamp (stamp_now) as a time point.
nk::async::Clock::time_point latest_stamp(const CoordinatorFeed& feed) {
  const std::int64_t stamp = feed.last_sample.load(std::memory_order_acquire);
  return nk::async::Clock::time_point(std::chrono::duration_cast<nk::async::Duration>(std::chrono::nanoseconds(stamp)));
}

nk::Result<net::Packet> decode(nk::zenoh::Payload payload) {
  const std::size_t size = payload.size();
  if (size < nk_archive::BorrowScope::kBorrowMin) {
    return net::decode_packet(net::align_bytes(payload.view()).bytes());
  }
  // The decoded packet's large byte lists (point clouds) borrow the bytes they were decoded from
  // instead of copying them again: the layer's own bytes when it holds them in one aligned piece,
  // else one aligned copy made straight from its slices (a large, fragmented packet, wind above
  // all, is not joined into one piece first).
  if (payload.contiguous() &&
      reinterpret_cast<std::uintptr_t>(payload.view().data()) % nk_archive::AlignedBuffer::kAlign == 0) {
    auto held = std::make_shared<const nk::zenoh::Payload>(std::move(payload));
    const auto bytes = held->view();
    nk_archive::BorrowScope scope(held, bytes);
    return net::decode_packet(bytes);
  }
  auto aligned = std::make_shared<nk_archive::AlignedBuffer>();
  (void)payload.copy_to(0, std::span(aligned->grow_uninit(size), size));  // the whole payload: cannot fail
  payload = {};  // the layer's copy goes before the packet is decoded
  // The layer's fragments of a very large packet lie in the allocator's arenas as freed memory,
  // which stays resident and would add a third copy's worth to the peak while the packet's frames
  // are built: handed back now, at the cost of one trim per such packet.
  if (size >= kTrimAfter) ::malloc_trim(0);
  const auto bytes = std::as_const(*aligned).bytes();
  nk_archive::BorrowScope scope(std::move(aligned), bytes);
  return net::decode_packet(bytes);
}

// Hands a decoded packet to the ship; runs under the feed's gate, in arrival order.
void deliver_locked(CoordinatorFeed& feed, net::Packet packet) {
  if (feed.watching.load(std::memory_order_acquire) && packet.kind.is<net::PacketKind::CoordinatorAlive>() &&
      !feed.alive.exchange(true, std::memory_order_acq_rel)) {
    NK_DEBUG(kTarget, "{} coordinator link ready. Disconnect threshold {}", feed.kind,
             format_duration(feed.disconnect_timeout));
    feed.connection->mark_link_proven();
  }
  if (!feed.inbound) return;  // the receiver task has ended
  if (auto sent = feed.inbound->send(Inbound{std::move(packet), std::nullopt}); !sent)
    NK_DEBUG(kTarget, "Failed to forward coordinator packet: {}", sent.error());
}

// The subscription's callback. Most packets go to the inbound broadcast from here, which saves
// the thread hop to the receiver task; route_sample says which go to the task instead. Whether a
// packet is queued ahead is the gate's answer, taken under its lock, so packets keep arrival order.
// Every sample, also one that cannot be decoded, restarts the watch's count.
void on_coordinator_sample(CoordinatorFeed& feed, nk::async::UnboundedSender<FeedItem>& to_task,
                           nk::zenoh::Payload payload) {
  feed.last_sample.store(stamp_now(), std::memory_order_release);
  const bool large = net::is_large(payload.size());
  std::optional<nk::Result<net::Packet>> packet;
  if (!large) packet.emplace(decode(std::move(payload)));
  const net::PacketKind* kind = packet && *packet ? &(*packet)->kind : nullptr;
  const auto route = [&](bool queued_ahead) {
    return route_sample({.large = large, .kind = kind, .queued_ahead = queued_ahead});
  };
  const SampleRoute alone = route(false);  // the route when nothing is queued ahead
  if (alone == SampleRoute::Drop) {        // dropped whatever is queued: the gate is not needed
    NK_ERROR(kTarget, "Failed to deserialize coordinator packet: {}", packet->error());
    return;
  }
  // The gate runs the first callback only when nothing is queued ahead, and the second when the
  // packet is to be queued (the first declined, or something is queued ahead).
  feed.gate.submit(
      [&] {
        if (alone != SampleRoute::InPlace) return false;
        deliver_locked(feed, std::move(**packet));
        return true;
      },
      [&] {
        if (route(true) == SampleRoute::QueueRaw) return to_task.send(FeedItem{std::move(payload)});
        return to_task.send(FeedItem{std::move(**packet)});
      });
}

// A packet the callback queued: decoded here if it was not, a Wind copied into the wind inbox,
// then delivered like the callback's.
nk::async::Task<void> handle_queued(ReceiverLink& link, FeedItem item) {
  CoordinatorFeed& feed = *link.subscription->feed;
  std::optional<net::Packet> packet;
  if (auto* raw = std::get_if<nk::zenoh::Payload>(&item)) {
    auto decoded = decode(std::move(*raw));
    if (decoded) {
      packet.emplace(std::move(decoded).value());
    } else {
      NK_ERROR(kTarget, "Failed to deserialize coordinator packet: {}", decoded.error());
    }
  } else {
    packet.emplace(std::move(std::get<net::Packet>(item)));
  }
  if (packet && packet->kind.is<net::PacketKind::Wind>() &&
      link.wind_gate->load(std::memory_order_acquire) == link.attempt) {
    if (auto sent = co_await link.wind_inbox.send(*packet); !sent)
      NK_DEBUG(kTarget, "Failed to forward wind packet: {}", sent.error());
  }
  feed.gate.drained([&] {
    if (packet) deliver_locked(feed, std::move(*packet));
  });
}

// Ends an attempt's receiving without a loss to report: the callback forwards nothing more, and
// the subscription is undeclared when the task's frame goes.
void end_quietly(ReceiverLink& link) {
  auto& feed = *link.subscription->feed;
  feed.gate.locked([&] { feed.inbound.reset(); });
}

// Fires link_lost and closes the task's end of the inbound broadcast (the callback may still run
// until the subscriber is undeclared, with the task's frame).
void lose_link(ReceiverLink& link) {
  (void)link.link_lost.send();
  end_quietly(link);
}

// The subscription's delivery ended. A session the ship closed or released is its own shutdown
// (deinit, a torpedo, a failed start-up), no lost connection: it is not reported as one.
void subscription_ended(ReceiverLink& link) {
  if (detail::session_ended(link.session)) {
    NK_DEBUG(kTarget, "Coordinator subscription of {} ends: the ship's session is closed",
             link.subscription->feed->kind);
  } else {
    NK_WARN(kTarget, "Coordinator connection lost for {}: {}", link.subscription->feed->kind,
            nk::async::kChannelClosed);
  }
  lose_link(link);
}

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
      NK_DEBUG(kTarget, "Failed to send dedicated coordinator heartbeat: {}", r.error());
  }
}

void put_to_coordinator(nk::zenoh::Publisher& publisher, const net::Packet& packet) {
  auto bytes = net::encode_packet(packet);
  if (!bytes) nk::fault("Failed to serialize packet");
  // One refused put must not cut the ship off for good: it keeps heartbeating, so the
  // coordinator would see it alive while every later routing question failed.
  if (auto r = publisher.put(nk::zenoh::BytesView(bytes->bytes())); !r)
    NK_ERROR(kTarget, "Failed to send to coordinator: {}", r.error());
}

OutboundLink open_outbound(const nk::zenoh::Session& session, std::string_view key, net::Qos qos) {
  auto publisher = session.declare_publisher(key, coordinator_publisher_options(qos.reliability));
  if (!publisher) nk::fault("Failed to create coordinator publisher");
  auto [tx, rx] = put_queue<net::Packet>(kOutboundCapacity);
  rx.set_put([publisher = std::make_shared<nk::zenoh::Publisher>(std::move(publisher).value())](
                 const net::Packet& packet) { put_to_coordinator(*publisher, packet); });
  return OutboundLink{std::move(tx), forward_to_coordinator(std::move(rx))};
}

nk::async::Task<void> forward_to_coordinator(PutDrain<net::Packet> queue) {
  while (auto packet = co_await queue.recv()) queue.deliver(*packet);
}

nk::Result<CoordinatorSubscription> subscribe_coordinator(const nk::zenoh::Session& session, std::string_view key,
                                                          std::shared_ptr<CoordinatorFeed> feed) {
  auto [tx, rx] = nk::async::unbounded_channel<FeedItem>();
  // The callback owns the only sender: the channel closes when the layer drops the callback, which
  // is how the task learns that the subscription has failed.
  NK_TRY(auto subscriber, session.declare_subscriber(key, [feed, tx = std::move(tx)](nk::zenoh::Sample s) mutable {
    on_coordinator_sample(*feed, tx, std::move(s.payload));
  }));
  return CoordinatorSubscription{std::move(subscriber), std::move(rx), std::move(feed)};
}

nk::async::Task<void> receive_from_coordinator(ReceiverLink link) {
  auto& items = link.subscription->items;
  CoordinatorFeed& feed = *link.subscription->feed;

  // Registration phase: hand queued packets on until the attempt has ended.
  for (;;) {
    auto next = co_await nk::async::select(items.recv(), link.registered.recv());
    if (next.index() == 1) {
      if (std::get<1>(next)) break;
      // The attempt failed or was abandoned: the next attempt subscribes afresh, so this one's
      // subscription would only decode every coordinator packet a second time for nobody. Nobody
      // waits for its link_lost either.
      NK_DEBUG(kTarget, "Coordinator subscription of {} ends with its registration attempt", feed.kind);
      end_quietly(link);
      co_return;
    }
    auto& item = std::get<0>(next);
    if (!item) {
      subscription_ended(link);
      co_return;
    }
    co_await handle_queued(link, std::move(*item));
  }

  // Watch phase. The callback stamps every sample; the task wakes at the watch's deadline counted
  // from the latest stamp, which is the same as a timer restarted by each sample without a wake-up
  // per sample.
  feed.watching.store(true, std::memory_order_release);
  CoordinatorWatch watch(feed.disconnect_timeout, link.registration_timeout, nk::async::Clock::now(),
                         latest_stamp(feed));
  for (;;) {
    // Read once a round: the deadline slept to and the look after it agree on it.
    const bool alive = feed.alive.load(std::memory_order_acquire);
    const auto wait =
        std::max<nk::async::Duration>(watch.deadline(alive) - nk::async::Clock::now(), nk::async::Duration::zero());
    auto next = co_await nk::async::select_biased(items.recv(), nk::async::sleep(wait));
    if (next.index() == 0) {
      auto& item = std::get<0>(next);
      if (!item) {
        subscription_ended(link);
        co_return;
      }
      co_await handle_queued(link, std::move(*item));
      // A fresh count once the packet is handled (a Wind copy may have waited for room).
      watch.reset(nk::async::Clock::now(), latest_stamp(feed));
      continue;
    }
    const auto stamp = latest_stamp(feed);
    const bool heartbeating = link.connection->heartbeating.load(std::memory_order_acquire);
    switch (watch.look(nk::async::Clock::now(), stamp, alive, heartbeating)) {
      case WatchVerdict::Wait:
        continue;
      case WatchVerdict::Silent:
        NK_WARN(kTarget, "Coordinator heartbeat timeout for {} \u2014 coordinator unreachable", feed.kind);
        break;
      case WatchVerdict::Unanswered:
        NK_WARN(kTarget, "Coordinator never answered {} within {} \u2014 treating as unreachable", feed.kind,
                format_duration(watch.unanswered_limit()));
        break;
    }
    lose_link(link);
    co_return;
  }
}

}  // namespace nk_sea::client
