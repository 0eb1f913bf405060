#include "peer_monitor.hpp"

#include <nk_async/select.hpp>
#include <nk_async/time.hpp>
#include <nk_log/log.hpp>
#include <nk_sea/net/keys.hpp>

#include "state.hpp"

namespace nk_sea::ship {

namespace {
constexpr const char* kTarget = "nk_sea::ship";
}  // namespace

nk::async::Task<nk::Result<void>> ping_peer(std::shared_ptr<nk::zenoh::Session> session, std::string key,
                                            std::chrono::milliseconds limit) {
  // Both callbacks run on the layer's threads: they only hand the outcome over. The first item
  // decides; `on_done` adds "no reply" behind whatever the replies gave.
  auto [tx, rx] = nk::async::unbounded_channel<nk::Result<void>>();
  auto on_reply = [tx](nk::zenoh::Reply reply) mutable {
    switch (reply.kind) {
      case nk::zenoh::ReplyKind::Ok:
        (void)tx.send(nk::ok());
        break;
      case nk::zenoh::ReplyKind::Error:
        (void)tx.send(nk::err("ping_peer: peer replied with error"));
        break;
      case nk::zenoh::ReplyKind::Timeout:
        (void)tx.send(nk::err("ping_peer: no reply received"));
        break;
    }
  };
  auto on_done = [tx]() mutable { (void)tx.send(nk::err("ping_peer: no reply received")); };
  tx = {};
  // The layer keeps a task for each query until the query's own timeout, also after its reply; a
  // ping that the monitor stops waiting for after `limit` needs no longer one.
  auto issued =
      session->get(key, {.payload = std::nullopt, .priority = nk::zenoh::Priority::DataHigh, .timeout = limit},
                   std::move(on_reply), std::move(on_done));
  if (!issued) co_return nk::err("ping_peer: failed to send query: {}", issued.error());
  auto first = co_await rx.recv();
  if (!first) co_return nk::err("ping_peer: no reply received");
  co_return std::move(*first);
}

nk::async::Task<void> monitor_peer(std::string peer, std::shared_ptr<nk::zenoh::Session> session,
                                   std::uint16_t domain_id, client::Outbound outbound,
                                   nk::async::CancellationToken shutdown, Timing timing,
                                   std::shared_ptr<PeerDeaths> deaths) {
  const std::string key = fmt::format("nerok/{}/heartbeat/{}", domain_id, net::sanitize_key(peer));
  if (deaths) deaths->revive(peer);
  std::uint32_t failures = 0;
  // A peer declared dead is still pinged: a ship that comes back under its name (a restarted
  // process, a new rat) answers again, and from then on it is served as before. Otherwise every
  // catch from it and every Reliable shoot to it would fail for the rest of this ship's life.
  bool dead = false;
  for (;;) {
    auto paused = co_await nk::async::select(shutdown.cancelled(), nk::async::sleep(timing.heartbeat_interval()));
    if (paused.index() == 0) co_return;
    const auto limit = std::chrono::ceil<std::chrono::milliseconds>(timing.disconnect_timeout());
    auto ping = co_await nk::async::timeout(limit, ping_peer(session, key, limit));
    if (ping && *ping) {
      failures = 0;
      if (dead) {
        dead = false;
        if (deaths) deaths->revive(peer);
        NK_INFO(kTarget, "Peer {} answers again", peer);
      }
      continue;
    }
    if (dead || ++failures < timing.peer_dead_threshold) continue;
    NK_WARN(kTarget, "Peer {} declared dead after {} consecutive ping failures", peer, failures);
    if (deaths) deaths->declare_dead(peer);
    (void)co_await outbound.send(net::Packet::of(net::PacketKind::PeerDead{peer}));
    dead = true;
    failures = 0;
  }
}

}  // namespace nk_sea::ship
