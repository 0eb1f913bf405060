#include "attempt.hpp"

#include <nk_async/time.hpp>

namespace nk_sea::ship::detail {

namespace {
nk::async::Task<nk::Result<client::Registration>> register_locked(client::SharedClient client) {
  auto guard = co_await client->lock();
  co_return co_await guard->register_();
}
}  // namespace

nk::async::Task<AttemptOutcome> attempt_registration(client::SharedClient client, Timing timing) {
  auto r = co_await nk::async::timeout(timing.registration_timeout(), register_locked(std::move(client)));
  if (!r) co_return AttemptTimedOut{};
  auto& registered = *r;
  if (!registered) co_return std::move(registered).error();
  co_return std::move(registered).value();
}

}  // namespace nk_sea::ship::detail
