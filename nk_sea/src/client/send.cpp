// Sends of data payloads to other ships: the inline Reliable query loop and the two sends that
// the send tasks run.
#include "duration.hpp"
#include <nk_async/time.hpp>
#include <nk_log/escape.hpp>
#include <nk_log/log.hpp>
#include <nk_sea/net/data_payload.hpp>
#include <nk_sea/net/keys.hpp>

#include <algorithm>
#include <atomic>

#include "client.hpp"
#include "first_reply.hpp"
#include "send.hpp"

namespace nk_sea::client {

namespace {

constexpr const char* kTarget = "nk_sea::client";
// Beyond its own timeout, how long a query's final response may be late before the attempt is
// counted as failed (a busy link may lose it under BlockFirst).
constexpr auto kLateResponseMargin = std::chrono::milliseconds(100);

std::string text_of(const nk::zenoh::Payload& p) {
  const nk::zenoh::BytesView b = p.view();
  return net::utf8_lossy(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// The number every attempt of one send carries as its source info, so that a receiver can tell a
// repeat of an attempt it already stored from a new shoot. Unique within the process, and so under
// each session's id.
std::uint32_t next_send_number() {
  static std::atomic<std::uint32_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::chrono::milliseconds remaining_until(nk::async::Clock::time_point deadline) {
  const auto now = nk::async::Clock::now();
  if (now >= deadline) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

// The pause before the next attempt: `pause` after a query that brought no reply; after the
// `refusals`-th refusal in a row kRefusedPause doubled per refusal up to kRefusedPauseMax, but cut
// so that one more attempt still starts `pause` before the deadline. The caller has checked that
// `pause` still fits.
std::chrono::milliseconds pause_after(bool refused_now, std::uint32_t refusals, std::chrono::milliseconds pause,
                                      nk::async::Clock::time_point deadline) {
  if (!refused_now) return pause;
  auto backoff = kRefusedPause;
  for (std::uint32_t i = 1; i < refusals && backoff < kRefusedPauseMax; ++i) backoff *= 2;
  backoff = std::min(backoff, kRefusedPauseMax);
  const auto left = std::chrono::floor<std::chrono::milliseconds>(deadline - nk::async::Clock::now()) - pause;
  return std::max(std::min(backoff, left), std::chrono::milliseconds(0));
}

}  // namespace

std::vector<std::uint8_t> Client::build_data_payload(std::uint32_t data_id, VariableType element_type,
                                                     std::string_view variable,
                                                     std::span<const std::uint8_t> archived) {
  return net::build_data_payload(data_id, static_cast<std::uint8_t>(element_type), variable, archived);
}

std::string target_data_key(std::uint16_t domain_id, std::string_view target) {
  return fmt::format("nerok/{}/data/{}", domain_id, net::sanitize_key(target));
}

nk::async::Task<nk::Result<void>> send_reliable(std::shared_ptr<nk::zenoh::Session> session, std::uint16_t domain_id,
                                                std::string target, std::uint32_t data_id, std::string variable,
                                                nk::zenoh::Payload payload) {
  const std::string key = target_data_key(domain_id, target);
  const auto start = nk::async::Clock::now();
  const auto deadline = start + kReliableSendLimit;
  const bool large = payload.size() >= kSingleAttemptSize;
  std::uint32_t attempts = 0;
  std::uint32_t refusals = 0;
  std::string last;
  // The target's last refusal outlives later queries that only ran out of time (the last one may
  // have had a few milliseconds left): it says more about why nothing was stored.
  bool refused = false;
  const std::uint32_t number = next_send_number();
  auto failed = [&] {
    return nk::err_of(refused ? nk::ErrorKind::Refused : nk::ErrorKind::TimedOut,
                      "Reliable send of '{}' to '{}' not acknowledged after {} attempts in {}: {}", variable, target,
                      attempts, format_duration(nk::async::Clock::now() - start), last);
  };
  for (;;) {
    ++attempts;
    // The layer's own timeout never lets one query run past the send's deadline.
    const auto limit = std::max(remaining_until(deadline), std::chrono::milliseconds(1));
    auto reply = co_await detail::first_reply(session, key,
                                              {.payload = payload,
                                               .priority = detail::data_priority(payload.size()),
                                               .congestion_control = nk::zenoh::CongestionControl::Block,
                                               .consolidation = nk::zenoh::Consolidation::None,
                                               .timeout = limit,
                                               .source_sn = number});
    if (!reply) co_return nk::err("Failed to send data query: {}", reply.error());
    const bool refused_now = reply->kind == detail::FirstReplyKind::ErrorReply;
    switch (reply->kind) {
      case detail::FirstReplyKind::Ok:
        NK_DEBUG(kTarget, "Sent data id {} to {} (ACK received)", data_id, key);
        co_return nk::ok();
      case detail::FirstReplyKind::ErrorReply:
        last = nk::log::escaped(text_of(reply->payload));  // a peer's text: no line breaks into the log
        refused = true;
        // One warning per send; its repeats are counted at DEBUG.
        if (++refusals == 1) {
          NK_WARN(kTarget, "Receiver error for id {}: {}", data_id, last);
        } else {
          NK_DEBUG(kTarget, "Receiver error for id {} (refusal {} of this send): {}", data_id, refusals, last);
        }
        // A large payload is not sent again while the refusal stands, and nothing tells when it ends.
        if (large) co_return failed();
        break;
      case detail::FirstReplyKind::NoReply:
        if (!refused) last = "no reply: " + text_of(reply->payload);
        break;
    }
    if (nk::async::Clock::now() + kReliablePause >= deadline) co_return failed();
    co_await nk::async::sleep(pause_after(refused_now, refusals, kReliablePause, deadline));
  }
}

nk::async::Task<nk::Result<void>> send_raw_network(std::shared_ptr<nk::zenoh::Session> session, std::uint16_t domain_id,
                                                   std::string target, nk::zenoh::Payload payload) {
  const std::string key = target_data_key(domain_id, target);
  const std::size_t size = payload.size();
  auto put = co_await detail::send_off_the_workers(
      size, [session = std::move(session), key, size, payload = std::move(payload)]() mutable {
        return session->put(key, std::move(payload), {.priority = detail::data_priority(size)});
      });
  if (auto r = std::move(put); !r) co_return nk::err("Failed to push best-effort data: {}", r.error());
  co_return nk::ok();
}

nk::async::Task<nk::Result<void>> send_raw_network_bounded(std::shared_ptr<nk::zenoh::Session> session,
                                                           std::uint16_t domain_id, std::string target,
                                                           std::string variable, nk::zenoh::Payload payload) {
  const std::string key = target_data_key(domain_id, target);
  const auto deadline = nk::async::Clock::now() + kTryReliableBudget;
  const bool single_attempt = payload.size() >= kSingleAttemptSize;
  const std::uint32_t number = next_send_number();
  std::uint32_t attempts = 0;
  std::uint32_t refusals = 0;
  for (;;) {
    ++attempts;
    const auto limit =
        single_attempt ? remaining_until(deadline) : std::min(remaining_until(deadline), kTryReliableAttemptLimit);
    auto sent = co_await try_send_network_once(session, key, payload, limit, number);
    if (sent) {
      if (attempts > 1)
        NK_DEBUG(kTarget, "Try-reliable send '{}' to '{}' landed on attempt {}", variable, target, attempts);
      co_return nk::ok();
    }
    const bool refused_now = sent.error().is(nk::ErrorKind::Refused);
    if (refused_now) ++refusals;
    if (refused_now && single_attempt) {
      co_return nk::err_of(nk::ErrorKind::Refused,
                           "Try-reliable send '{}' to '{}' gave up after {} attempts (refused; a payload of {} bytes "
                           "is not sent again): {}",
                           variable, target, attempts, payload.size(), sent.error());
    }
    if (nk::async::Clock::now() + kTryReliablePause >= deadline) {
      co_return nk::err_of(refused_now ? nk::ErrorKind::Refused : nk::ErrorKind::Other,
                           "Try-reliable send '{}' to '{}' gave up after {} attempts ({} ms budget): {}", variable,
                           target, attempts, kTryReliableBudget.count(), sent.error());
    }
    co_await nk::async::sleep(pause_after(refused_now, refusals, kTryReliablePause, deadline));
  }
}

nk::async::Task<nk::Result<void>> try_send_network_once(std::shared_ptr<nk::zenoh::Session> session, std::string key,
                                                        nk::zenoh::Payload payload, std::chrono::milliseconds limit,
                                                        std::optional<std::uint32_t> source_sn) {
  // A zero limit would mean the session's default timeout, far beyond the budget.
  limit = std::max(limit, std::chrono::milliseconds(1));
  const nk::zenoh::Priority priority = detail::data_priority(payload.size());
  auto reply = co_await nk::async::timeout(
      limit + kLateResponseMargin, detail::first_reply(session, key,
                                                       {.payload = std::move(payload),
                                                        .priority = priority,
                                                        .congestion_control = nk::zenoh::CongestionControl::BlockFirst,
                                                        .consolidation = nk::zenoh::Consolidation::None,
                                                        .timeout = limit,
                                                        .source_sn = source_sn}));
  if (!reply) co_return nk::err("data query completed without a reply: {}", reply.error());
  if (!*reply) co_return nk::err("Failed to send data query: {}", reply->error());
  switch ((*reply)->kind) {
    case detail::FirstReplyKind::Ok:
      co_return nk::ok();
    case detail::FirstReplyKind::ErrorReply:
      co_return nk::err_of(nk::ErrorKind::Refused, "receiver rejected data: {}", text_of((*reply)->payload));
    case detail::FirstReplyKind::NoReply:
      break;
  }
  co_return nk::err("data query completed without a reply: {}", text_of((*reply)->payload));
}

}  // namespace nk_sea::client
