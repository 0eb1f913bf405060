/*
 * Builds per-pair send slots and runs one detached send. new_ gives a pair kSlotsPerPair permits
 * and a zero waiting counter. dispatch_send uses the permit it was handed or waits up to
 * send_limit for one, its QueuedSend keeping it counted while it waits. It then sends within
 * send_limit again and only logs the outcome. queue_full_error and remember_failure let a shoot
 * pick its reported error, with backpressure giving way to any other failure.
 */
#include "send_slots.hpp"

#include "client/send.hpp"
#include <nk_archive/buffer.hpp>
#include <nk_async/time.hpp>
#include <nk_log/log.hpp>

namespace nk_sea::ship {

namespace {
constexpr const char* kTarget = "nk_sea::ship";
}  // namespace

SendSlots SendSlots::new_() {
  return SendSlots{std::make_shared<nk::async::Semaphore>(kSlotsPerPair),
                   std::make_shared<std::atomic<std::size_t>>(0)};
}

// The wire count is always the constant kSlotsPerPair; only the waiting count comes from the
// caller.
nk::Error queue_full_error(const std::string& variable, const std::string& target, std::size_t waiting) {
  return nk::err_of(nk::ErrorKind::Backpressure,
                    "send queue full: too many sends of '{}' already queued for '{}' ({} on the wire, {} waiting)",
                    variable, target, kSlotsPerPair, waiting);
}

bool is_backpressure(const nk::Error& e) { return e.is(nk::ErrorKind::Backpressure); }

void remember_failure(std::optional<nk::Error>& first, const std::function<nk::Error()>& make) {
  // A kept real failure is final and make is not called.
  if (first && !is_backpressure(*first)) return;
  nk::Error e = make();
  // Example: first backpressure, new real failure, replaced; both backpressure, the first stays;
  // none yet, the new one is kept.
  if (!first || !is_backpressure(e)) first = std::move(e);
}

void remember_failure(std::optional<nk::Error>& first, nk::Error e) {
  remember_failure(first, [&] { return std::move(e); });
}

nk::async::Task<void> dispatch_send(SendJob job) {
  if (!job.permit) {
    auto permit = co_await nk::async::timeout(job.send_limit, job.slots->acquire());
    // Dropping the QueuedSend decrements the pair's waiting counter whether or not a slot came.
    job.queued.reset();  // from here on the counter counts only sends that still wait
    if (!permit) {
      NK_WARN(kTarget, "{} send '{}' to '{}' gave up waiting for a send slot", job.target_qos, job.variable,
              job.target);
      co_return;
    }
    job.permit.emplace(std::move(permit).value());
  }
  // Try-reliable uses the bounded send, which also takes the variable; best-effort uses the plain
  // raw send.
  auto sent = job.try_reliable
                  ? co_await nk::async::timeout(job.send_limit,
                                                client::send_raw_network_bounded(job.session, job.domain_id, job.target,
                                                                                 job.variable, job.payload))
                  : co_await nk::async::timeout(
                        job.send_limit, client::send_raw_network(job.session, job.domain_id, job.target, job.payload));
  // An empty outer result is the timeout; an inner error is a failed send whose detail is logged
  // only at debug level.
  if (!sent) {
    NK_WARN(kTarget, "{} send '{}' to '{}' timed out", job.target_qos, job.variable, job.target);
  } else if (!*sent) {
    NK_WARN(kTarget, "{} send '{}' to '{}' failed", job.target_qos, job.variable, job.target);
    NK_DEBUG(kTarget, "{} send '{}' to '{}' failed: {}", job.target_qos, job.variable, job.target, sent->error());
  }
  // The permit goes back to the pair's slots as the job is released, after the outcome is logged.
}

}  // namespace nk_sea::ship
