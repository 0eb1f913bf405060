/*
 * Waits on the coordinator's packet broadcast until one passes the caller's filter, or until the
 * wait is cancelled, its deadline passes, the channel closes or it lags under a policy that stops.
 * next_item arms only the ends the wait has. wait_for_packet loops over it, applies the lag policy
 * and drops packets the filter rejects.
 */
#include "nk_sea/client/packet_wait.hpp"

#include <nk_async/errors.hpp>
#include <nk_async/select.hpp>
#include <nk_log/log.hpp>

#include <utility>

namespace nk_sea::client {

namespace {

using Item = nk::async::Received<Inbound>;

nk::Error timed_out() { return nk::Error(nk::ErrorKind::TimedOut, nk::async::kTimedOut); }
nk::Error cancelled() { return nk::Error(nk::ErrorKind::Cancelled, "the wait was cancelled"); }

// The next item of `inbound`, or the end that came first. Only the ends the wait has are armed:
// the routing question runs on every exchange, and a timer or token it does not need costs there.
nk::async::Task<nk::Result<Item>> next_item(nk::async::BroadcastReceiver<Inbound>& inbound, const PacketWait& how) {
  if (how.cancel && how.deadline) {
    // The result's index says which arm woke: 0 is the packet, 1 the token, 2 the deadline.
    auto woke = co_await nk::async::select_biased(inbound.recv(), how.cancel->cancelled(),
                                                  nk::async::sleep_until(*how.deadline));
    if (woke.index() == 1) co_return cancelled();
    if (woke.index() == 2) co_return timed_out();
    co_return std::move(std::get<0>(woke));
  }
  if (how.cancel) {
    auto woke = co_await nk::async::select_biased(inbound.recv(), how.cancel->cancelled());
    if (woke.index() == 1) co_return cancelled();
    co_return std::move(std::get<0>(woke));
  }
  if (how.deadline) {
    // An empty result from timeout means the span ran out and becomes a TimedOut error.
    auto item = co_await nk::async::timeout(*how.deadline - nk::async::Clock::now(), inbound.recv());
    if (!item) co_return timed_out();
    co_return std::move(item).value();
  }
  co_return co_await inbound.recv();
}

}  // namespace

nk::async::Task<nk::Result<net::Packet>> wait_for_packet(nk::async::BroadcastReceiver<Inbound>& inbound,
                                                         std::function<bool(const net::Packet&)> wanted,
                                                         PacketWait how) {
  for (;;) {
    auto item = co_await next_item(inbound, how);
    if (!item) co_return std::move(item).error();
    // Under Fail the wait stops with a Lagged error and no warning. Under Report it warns and then
    // stops. Under any other policy it warns and keeps waiting for the next item.
    if (item->is_lagged()) {
      if (how.on_lag == PacketWait::OnLag::Fail) {
        co_return nk::err_of(nk::ErrorKind::Lagged,
                             "fell behind the coordinator's packets while waiting for {}: {} missed", how.what,
                             item->missed());
      }
      NK_WARN(how.log_target, "{} lagged by {} messages", how.what, item->missed());
      if (how.on_lag == PacketWait::OnLag::Report)
        co_return nk::err_of(nk::ErrorKind::Lagged, "{} lagged by {} messages", how.what, item->missed());
      continue;
    }
    if (item->is_closed()) co_return nk::Error(nk::ErrorKind::Closed, nk::async::kChannelClosed);
    // A rejected packet is skipped and the loop waits again under the same fixed deadline, so the
    // whole wait stays bounded by it.
    if (wanted(item->value().first)) co_return std::move(item->value().first);
  }
}

}  // namespace nk_sea::client
