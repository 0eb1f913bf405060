// One registration attempt's link to the coordinator (`Link`) and the slot that holds the newest
// one (`LinkSlot`), shared by the Client and the ship.
//
// Rules for callers:
// - a Link owns its attempt's three link tasks (heartbeat publisher, forwarder, receiver): they
//   end when it is dropped, that is when the next attempt replaces it or the last holder of the
//   slot goes. Nothing else keeps an attempt's tasks alive;
// - the ship takes copies of the ends out of the slot (an outbound end, a subscription, the
//   heartbeat trigger); a copy outliving its Link finds its channel closed, it never waits forever;
// - the slot's lock is held only to copy an end or swap the Link, never across a wait.
#pragma once

#include <nk_async/broadcast.hpp>
#include <nk_async/channel.hpp>
#include <nk_async/runtime.hpp>
#include <nk_common/guarded.hpp>
#include <nk_sea/client/client.hpp>
#include <nk_sea/net/packet.hpp>
#include <nk_sea/put_queue.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace nk_sea::client {

// The sending end of one attempt's outbound packets (capacity kOutboundCapacity), drained by the
// forwarder task; a packet is put by its sender when nothing is queued ahead of it.
using Outbound = PutQueue<net::Packet>;
inline constexpr std::size_t kOutboundCapacity = 256;

// Archives and puts one packet through the coordinator publisher; a refused put is logged.
void put_to_coordinator(nk::zenoh::Publisher& publisher, const net::Packet& packet);

class Link {
 public:
  Link(Outbound outbound, nk::async::BroadcastSender<Inbound> inbound, nk::async::Sender<Signal> heartbeat,
       std::vector<nk::async::AbortHandle> tasks)
      : outbound_(std::move(outbound)),
        inbound_(std::move(inbound)),
        heartbeat_(std::move(heartbeat)),
        tasks_(std::move(tasks)) {}
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() {
    for (const auto& task : tasks_) task.abort();
  }

  const Outbound& coordinator_send() const { return outbound_; }
  // What the coordinator sends from now on, in arrival order.
  nk::async::BroadcastReceiver<Inbound> subscribe() const { return inbound_.subscribe(); }
  const nk::async::Sender<Signal>& heartbeat_path() const { return heartbeat_; }

 private:
  Outbound outbound_;
  nk::async::BroadcastSender<Inbound> inbound_;
  nk::async::Sender<Signal> heartbeat_;
  std::vector<nk::async::AbortHandle> tasks_;
};

class LinkSlot {
 public:
  // The previous Link's tasks end (outside the slot's lock).
  void replace(std::unique_ptr<Link> link) { auto previous = link_.replace(std::move(link)); }

  // Each is empty before the first attempt.
  std::optional<Outbound> coordinator_send() const {
    return read([](const Link& l) { return l.coordinator_send(); });
  }
  std::optional<nk::async::BroadcastReceiver<Inbound>> subscribe() const {
    return read([](const Link& l) { return l.subscribe(); });
  }
  std::optional<nk::async::Sender<Signal>> heartbeat_path() const {
    return read([](const Link& l) { return l.heartbeat_path(); });
  }
  // The outbound end and a subscription of one and the same Link, so that an answer to what goes
  // out comes back on the subscription.
  std::optional<std::pair<Outbound, nk::async::BroadcastReceiver<Inbound>>> ends() const {
    return read([](const Link& l) { return std::pair{l.coordinator_send(), l.subscribe()}; });
  }

 private:
  template <class F>
  auto read(F f) const -> std::optional<decltype(f(std::declval<const Link&>()))> {
    return link_.read([&](const auto& current) -> std::optional<decltype(f(std::declval<const Link&>()))> {
      if (!current) return std::nullopt;
      return f(*current);
    });
  }

  nk::Guarded<std::unique_ptr<Link>> link_;
};

}  // namespace nk_sea::client
