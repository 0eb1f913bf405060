#include "nk_sea/client/responders.hpp"

#include <nk_log/log.hpp>
#include <nk_zenoh/zenoh.hpp>

#include <vector>

#include "../fifo.hpp"

namespace nk_sea::client {

namespace {
constexpr const char* TARGET = "nk_sea::client";
constexpr std::uint8_t kAck = 0x00;
}  // namespace

nk::async::Task<void> serve_data_queries(std::shared_ptr<detail::QueryFifo> queries,
                                         std::shared_ptr<ReceivedData> received,
                                         nk::async::BroadcastSender<std::uint32_t> update_channel,
                                         nk::async::OneshotSender<> ready) {
  (void)ready.send();
  for (;;) {
    auto next = co_await queries->queries.recv();
    if (!next) {
      NK_ERROR(TARGET, "Error receiving data query: {}", nk::async::kChannelClosed);
      co_return;
    }
    nk::zenoh::Query query = std::move(*next);
    auto payload = query.shared_payload();  // not joined: parsed straight from its slices
    if (!payload) {
      NK_ERROR(TARGET, "Query has no payload");
      if (auto r = query.reply_err(nk::zenoh::as_bytes("no payload")); !r)
        NK_ERROR(TARGET, "Failed to send error reply: {}", r.error());
      continue;
    }
    auto stored = accept_data_payload(*payload, *received, update_channel);
    if (!stored) {
      NK_ERROR(TARGET, "Data payload rejected: {}", stored.error());
      if (auto r = query.reply_err(nk::zenoh::as_bytes(stored.error().message)); !r)
        NK_ERROR(TARGET, "Failed to send error reply: {}", r.error());
      continue;
    }
    if (auto r = query.reply(std::span(&kAck, 1)); !r) NK_ERROR(TARGET, "Failed to send ACK reply: {}", r.error());
  }
}

nk::async::Task<void> listen_best_effort(std::shared_ptr<detail::SampleFifo> samples,
                                         std::shared_ptr<ReceivedData> received,
                                         nk::async::BroadcastSender<std::uint32_t> update_channel) {
  for (;;) {
    auto next = co_await samples->samples.recv();
    if (!next) co_return;
    auto stored = accept_data_payload(next->payload, *received, update_channel);
    if (!stored) NK_DEBUG(TARGET, "Best-effort payload discarded: {}", stored.error());
  }
}

nk::async::Task<void> answer_heartbeats(std::shared_ptr<detail::QueryFifo> queries) {
  for (;;) {
    auto next = co_await queries->queries.recv();
    if (!next) co_return;
    (void)next->reply(std::span(&kAck, 1));
  }
}

}  // namespace nk_sea::client
