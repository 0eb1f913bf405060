// The three link tasks of one registration attempt: heartbeat publisher, forwarder to the
// coordinator and receiver from the coordinator. Each owns what it is given at spawn, holds
// neither the Client nor its lock, and ignores the ship's cancellation token.
#pragma once

#include <nk_async/broadcast.hpp>
#include <nk_async/channel.hpp>
#include <nk_async/oneshot.hpp>
#include <nk_async/runtime.hpp>
#include <nk_sea/client/client.hpp>
#include <nk_sea/net/packet.hpp>
#include <nk_sea/net/qos.hpp>
#include <nk_sea/sea.hpp>
#include <nk_sea/timing.hpp>
#include <nk_zenoh/zenoh.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace nk_sea::detail {
struct SampleFifo;
}

namespace nk_sea::client {

// Publisher settings for packets to the coordinator (forwarder and join publisher) by the ship's
// own reliability.
nk::zenoh::PublisherOptions coordinator_publisher_options(net::Reliability reliability);

// Each trigger on `path` becomes one heartbeat byte 0x00; ends when every trigger sender is gone.
nk::async::Task<void> publish_heartbeats(nk::zenoh::Publisher publisher, nk::async::Receiver<Signal> path);

// Archives and publishes every outbound packet; ends when every outbound sender is gone. A put the
// layer refuses is logged and that packet dropped: the channel stays open for the next one.
nk::async::Task<void> forward_to_coordinator(std::shared_ptr<nk::zenoh::Session> session, std::string key, net::Qos qos,
                                             nk::async::Receiver<net::Packet> outbound);

// What the receiver task of one attempt owns.
struct ReceiverLink {
  std::shared_ptr<detail::SampleFifo> subscription;
  nk::async::Sender<net::Packet> wind_inbox;
  nk::async::BroadcastSender<Inbound> inbound;
  ShipKind kind;
  nk::async::OneshotSender<> link_lost;
  nk::async::OneshotReceiver<> registered;
  std::chrono::nanoseconds disconnect_timeout{};
  std::chrono::nanoseconds registration_timeout{};
  std::shared_ptr<ConnectionState> connection;
  WindGate wind_gate;         // Wind packets go to the inbox only while
  std::uint64_t attempt = 0;  // this attempt is the newest one
};

// Hands decoded coordinator packets to the ship and, once its attempt has ended, watches the
// coordinator: fires `link_lost` and ends on silence or a failed subscription.
nk::async::Task<void> receive_from_coordinator(ReceiverLink link);

}  // namespace nk_sea::client
