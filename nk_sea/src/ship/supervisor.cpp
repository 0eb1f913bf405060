/*
 * Runs one detached loop per ship that waits for either shutdown or the loss of the coordinator
 * link. On a loss it either cancels the ship's shutdown token (a policy without backoff) or
 * retries registration with a doubling delay until one attempt succeeds. A successful attempt
 * supplies the next round's link-lost receiver and hands its inbound receiver to the relink
 * sender. It then marks the connection up and advances the generation. The connection flags are
 * cleared before the first retry, so the link reads as down for as long as it is away.
 */
#include "supervisor.hpp"

#include <nk_async/select.hpp>
#include <nk_async/time.hpp>
#include <nk_log/log.hpp>

#include <chrono>

#include "attempt.hpp"

namespace nk_sea::ship {

namespace {

constexpr const char* kTarget = "nk_sea::ship";

// The coroutine owns link_lost by value; each successful reconnect replaces it, so every outer
// round waits on the newest link's loss signal.
nk::async::Task<void> supervise_connection(client::SharedClient client, std::shared_ptr<ConnectionState> connection,
                                           nk::async::CancellationToken shutdown,
                                           nk::async::OneshotReceiver<> link_lost, ReconnectPolicy policy,
                                           Timing timing, ShipKind kind, RelinkSender relinks) {
  using std::chrono::milliseconds;
  for (;;) {
    // A sending end dropped without firing counts as a loss too.
    auto lost = co_await nk::async::select(shutdown.cancelled(), link_lost.recv());
    // Index 0 is the shutdown branch; a fired loss signal and a dropped sending end both land in
    // index 1.
    if (lost.index() == 0) co_return;

    const auto* backoff = policy.as_backoff();
    // Without a backoff the ship never retries: cancelling the shared token ends the whole ship,
    // not only this loop.
    if (backoff == nullptr) {
      NK_INFO(kTarget, "{} lost the coordinator and does not reconnect \u2014 shutting down", kind);
      shutdown.cancel();
      co_return;
    }
    // Both flags drop before the first sleep, so anything reading the connection during the
    // reconnect sees the link as neither up nor proven.
    connection->link_proven.store(false, std::memory_order_release);
    connection->connected.store(false, std::memory_order_release);
    NK_WARN(kTarget, "{} lost the coordinator \u2014 reconnecting", kind);
    // Each new loss starts again from initial_ms, not from the last delay reached during the
    // previous loss.
    auto delay = milliseconds(backoff->initial_ms);
    const auto cap = milliseconds(backoff->max_ms);
    for (;;) {
      auto waited = co_await nk::async::select(shutdown.cancelled(), nk::async::sleep(delay));
      if (waited.index() == 0) co_return;
      // An attempt ends in a Registration, an nk::Error, or a third case that is logged as a
      // timeout.
      auto attempt = co_await detail::attempt_registration(client, timing);
      if (auto* registered = std::get_if<client::Registration>(&attempt)) {
        // The next outer round waits on this registration's loss signal instead of the spent one.
        link_lost = std::move(registered->link_lost);
        // The listener follows the ship to the new link (nobody listening is no error).
        if (relinks.valid()) (void)relinks.send(std::move(registered->inbound));
        // Connected first, so whoever the generation broadcast wakes sees the link up.
        connection->connected.store(true, std::memory_order_release);
        // advance_generation bumps the counter and broadcasts the new value to any generation
        // listeners.
        const std::uint64_t generation = connection->advance_generation();
        NK_INFO(kTarget, "{} reconnected to the coordinator (generation {})", kind, generation);
        break;
      }
      if (auto* e = std::get_if<nk::Error>(&attempt)) {
        NK_DEBUG(kTarget, "{} reconnect attempt failed: {}", kind, *e);
      } else {
        NK_DEBUG(kTarget, "{} reconnect attempt timed out", kind);
      }
      // With initial 100 ms and cap 1000 ms the delays run 100, 200, 400, 800, then 800 >= 500
      // gives 1000, which then stays; testing against cap/2 before doubling keeps delay*2 from
      // overflowing.
      delay = delay >= cap / 2 ? cap : delay * 2;  // no overflow for huge settings
    }
  }
}

}  // namespace

void spawn_connection_supervisor(client::SharedClient client, std::shared_ptr<ConnectionState> connection,
                                 nk::async::CancellationToken shutdown, nk::async::OneshotReceiver<> link_lost,
                                 ReconnectPolicy policy, Timing timing, ShipKind kind, RelinkSender relinks) {
  // No handle is kept; the task ends only through shutdown or a policy without backoff.
  nk::async::spawn(supervise_connection(std::move(client), std::move(connection), std::move(shutdown),
                                        std::move(link_lost), std::move(policy), timing, std::move(kind),
                                        std::move(relinks)));
}

}  // namespace nk_sea::ship
