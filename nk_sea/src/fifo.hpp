// First-in-first-out delivery of a subscriber's samples and a queryable's queries to one task.
// The layer's callback only moves what it got into an unbounded channel and returns; the channel
// closes when the layer destroys the callback (undeclaration or session close), which is how the
// reading task learns that receiving has failed.
#pragma once

#include <nk_async/channel.hpp>
#include <nk_common/result.hpp>
#include <nk_zenoh/zenoh.hpp>

#include <string_view>
#include <utility>

namespace nk_sea::detail {

struct SampleFifo {
  nk::zenoh::Subscriber subscriber;
  nk::async::UnboundedReceiver<nk::zenoh::Sample> samples;
};

struct QueryFifo {
  nk::zenoh::Queryable queryable;
  nk::async::UnboundedReceiver<nk::zenoh::Query> queries;
};

inline nk::Result<SampleFifo> declare_sample_fifo(const nk::zenoh::Session& session, std::string_view key) {
  auto [tx, rx] = nk::async::unbounded_channel<nk::zenoh::Sample>();
  NK_TRY(auto sub, session.declare_subscriber(
                       key, [tx = std::move(tx)](nk::zenoh::Sample s) mutable { (void)tx.send(std::move(s)); }));
  return SampleFifo{std::move(sub), std::move(rx)};
}

inline nk::Result<QueryFifo> declare_query_fifo(const nk::zenoh::Session& session, std::string_view key) {
  auto [tx, rx] = nk::async::unbounded_channel<nk::zenoh::Query>();
  NK_TRY(auto q, session.declare_queryable(key, [tx = std::move(tx)](nk::zenoh::Query q) mutable {
    // A refused send drops the query here, which completes it towards the querier.
    (void)tx.send(std::move(q));
  }));
  return QueryFifo{std::move(q), std::move(rx)};
}

}  // namespace nk_sea::detail
