// The ship's answers to other ships: the data queryable and best-effort subscriber on
// nerok/{domain}/data/{name} and the ping queryable on nerok/{domain}/heartbeat/{name}. Each task
// owns its declaration and ends when the layer closes its delivery (the session closes); none
// watches the ship's cancellation token.
#pragma once

#include "client/client.hpp"
#include <nk_async/broadcast.hpp>
#include <nk_async/oneshot.hpp>
#include <nk_async/runtime.hpp>
#include <nk_zenoh/zenoh.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

namespace nk_sea::detail {
struct SampleFifo;
struct QueryFifo;
}  // namespace nk_sea::detail

namespace nk_sea::client {

// The data queryable with what its answers need.
struct DataResponder {
  struct State;
  // Declares the queryable on `key`; its queries are answered once serve_data_queries runs.
  static nk::Result<DataResponder> declare(const nk::zenoh::Session& session, std::string_view key,
                                           std::shared_ptr<ReceivedData> received,
                                           nk::async::BroadcastSender<std::uint32_t> update_channel);
  nk::zenoh::Queryable queryable;
  nk::async::UnboundedReceiver<nk::zenoh::Query> queries;
  std::shared_ptr<State> state;
  // The queryable's session, to tell the ship's own shutdown from a failure when delivery ends.
  std::weak_ptr<const nk::zenoh::Session> session;
};

// Stores each queried payload and answers 0x00, or an error reply with the reason ("no payload",
// "payload too short"). Sends `ready` before it takes the first query; from then on each query is
// answered in the layer's callback as it arrives (storing and replying never wait), one at a time.
// Ends when the layer closes the queryable's delivery: quietly (DEBUG) when the ship closed or
// released its session, with an ERROR line when the delivery ended while the session stayed open.
nk::async::Task<void> serve_data_queries(DataResponder responder, nk::async::OneshotSender<> ready);

// Stores each best-effort put; a refused one is dropped with a DEBUG line.
nk::async::Task<void> listen_best_effort(std::shared_ptr<detail::SampleFifo> samples,
                                         std::shared_ptr<ReceivedData> received,
                                         nk::async::BroadcastSender<std::uint32_t> update_channel);

// Answers every ping with 0x00.
nk::async::Task<void> answer_heartbeats(std::shared_ptr<detail::QueryFifo> queries);

}  // namespace nk_sea::client
