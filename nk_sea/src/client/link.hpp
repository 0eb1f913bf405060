// The three link tasks of one registration attempt: heartbeat publisher, forwarder to the
// coordinator and receiver from the coordinator. Each owns what it is given at spawn, holds
// neither the Client nor its lock, and ignores the ship's cancellation token.
#pragma once

#include <nk_async/broadcast.hpp>
#include <nk_async/channel.hpp>
#include <nk_async/inline_or_queue.hpp>
#include <nk_async/oneshot.hpp>
#include <nk_async/runtime.hpp>
#include <nk_sea/net/packet.hpp>
#include <nk_sea/net/qos.hpp>
#include <nk_sea/sea.hpp>
#include <nk_sea/timing.hpp>
#include <nk_zenoh/zenoh.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client.hpp"

namespace nk_sea::client {

// Publisher settings for packets to the coordinator (forwarder and join publisher) by the ship's
// own reliability.
nk::zenoh::PublisherOptions coordinator_publisher_options(net::Reliability reliability);

// Each trigger on `path` becomes one heartbeat byte 0x00; ends when every trigger sender is gone.
nk::async::Task<void> publish_heartbeats(nk::zenoh::Publisher publisher, nk::async::Receiver<Signal> path);

// One attempt's way to the coordinator: the sending end for the ship and the forwarder task that
// drains its queue, to be spawned by the caller. Declares the publisher on `key` with the settings
// for the ship's reliability; a refusal is a set-up fault ("Failed to create coordinator publisher").
struct OutboundLink {
  Outbound sender;
  nk::async::Task<void> forwarder;
};
OutboundLink open_outbound(const nk::zenoh::Session& session, std::string_view key, net::Qos qos);

// Archives and publishes every queued packet; ends when every outbound sender is gone. A put the
// layer refuses is logged and that packet dropped: the queue stays open for the next one.
nk::async::Task<void> forward_to_coordinator(PutDrain<net::Packet> queue);

// What the coordinator subscription's callback and the receiver task of one attempt share.
struct CoordinatorFeed {
  CoordinatorFeed(nk::async::BroadcastSender<Inbound> in, ShipKind k, std::shared_ptr<ConnectionState> c,
                  std::chrono::nanoseconds disconnect)
      : inbound(std::move(in)), kind(std::move(k)), connection(std::move(c)), disconnect_timeout(disconnect) {}

  // Counts the packets handed to the task and not yet delivered; its lock is held while a packet is
  // delivered, so packets reach the inbound broadcast in arrival order.
  nk::async::InlineOrQueue gate;
  std::optional<nk::async::BroadcastSender<Inbound>> inbound;  // under the gate's lock; emptied when the task ends
  std::atomic<std::int64_t> last_sample{0};                    // steady-clock nanoseconds of the latest sample
  std::atomic<bool> watching{false};                           // the attempt has ended: CoordinatorAlive now counts
  std::atomic<bool> alive{false};                              // a CoordinatorAlive arrived while watching
  const ShipKind kind;
  const std::shared_ptr<ConnectionState> connection;
  const std::chrono::nanoseconds disconnect_timeout;
};

// A packet the callback leaves to the task: decoded, or the raw bytes of a large one.
using FeedItem = std::variant<nk::zenoh::Payload, net::Packet>;

struct CoordinatorSubscription {
  nk::zenoh::Subscriber subscriber;
  nk::async::UnboundedReceiver<FeedItem> items;  // closes when the layer drops the callback
  std::shared_ptr<CoordinatorFeed> feed;
};

// Subscribes to the coordinator's key for one attempt; delivers through `feed`.
nk::Result<CoordinatorSubscription> subscribe_coordinator(const nk::zenoh::Session& session, std::string_view key,
                                                          std::shared_ptr<CoordinatorFeed> feed);

// What the receiver task of one attempt owns.
struct ReceiverLink {
  std::shared_ptr<CoordinatorSubscription> subscription;
  nk::async::Sender<net::Packet> wind_inbox;
  nk::async::OneshotSender<> link_lost;
  nk::async::OneshotReceiver<> registered;
  std::chrono::nanoseconds registration_timeout{};
  std::shared_ptr<ConnectionState> connection;
  WindGate wind_gate;         // Wind packets go to the inbox only while
  std::uint64_t attempt = 0;  // this attempt is the newest one
  // The ship's session, to tell its own shutdown from a lost subscription when delivery ends.
  std::weak_ptr<const nk::zenoh::Session> session;
};

// Hands the packets the callback queued to the ship and, once its attempt has ended, watches the
// coordinator: fires `link_lost` and ends on silence or a failed subscription.
nk::async::Task<void> receive_from_coordinator(ReceiverLink link);

}  // namespace nk_sea::client
