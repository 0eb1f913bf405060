#include "attempt.hpp"

#include <nk_async/time.hpp>

namespace nk_sea::ship::detail {

namespace {
// The Client's mutex covers the attempt's set-up only: the join loop waits on the network, and
// exchanges that take the mutex to copy a handle must not wait for a coordinator that is slow or gone.
nk::async::Task<nk::Result<client::Registration>> register_attempt(client::SharedClient client) {
  // The guard is a temporary: the lock is released at the end of this statement.
  client::JoinAttempt join = (co_await client->lock())->start_registration();
  co_return co_await client::Client::complete_registration(std::move(join));
}
}  // namespace

nk::async::Task<AttemptOutcome> attempt_registration(client::SharedClient client, Timing timing) {
  auto r = co_await nk::async::timeout(timing.registration_timeout(), register_attempt(std::move(client)));
  if (!r) co_return AttemptTimedOut{};
  auto& registered = *r;
  if (!registered) co_return std::move(registered).error();
  co_return std::move(registered).value();
}

}  // namespace nk_sea::ship::detail
