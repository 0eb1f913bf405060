#include "responders.hpp"

#include <nk_async/inline_or_queue.hpp>
#include <nk_log/log.hpp>
#include <nk_zenoh/zenoh.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "../fifo.hpp"
#include "session_end.hpp"

namespace nk_sea::client {

namespace {
constexpr const char* kTarget = "nk_sea::client";
constexpr std::uint8_t kAck = 0x00;

// Sources of data queries seen lately, each with a value: a sender repeats an attempt under the
// same source, so what became of its first query decides about the repeats. An entry is kept for
// longer than any sender repeats an attempt; at most `Max` entries, the oldest going first.
template <class V, std::size_t Max>
class RecentSources {
 public:
  static constexpr auto kKeep = std::chrono::seconds(30);

  // The source's entry, made when it has none.
  V& at(const nk::zenoh::QuerySource& s) {
    const auto now = std::chrono::steady_clock::now();
    while (!order_.empty() && (order_.size() >= Max || now - order_.front().first > kKeep)) {
      values_.erase(order_.front().second);
      order_.pop_front();
    }
    auto [it, inserted] = values_.try_emplace(s);
    if (inserted) order_.emplace_back(now, s);
    return it->second;
  }
  V* find(const nk::zenoh::QuerySource& s) {
    auto it = values_.find(s);
    return it == values_.end() ? nullptr : &it->second;
  }

 private:
  struct Less {
    bool operator()(const nk::zenoh::QuerySource& a, const nk::zenoh::QuerySource& b) const {
      return std::tie(a.zid, a.eid, a.sn) < std::tie(b.zid, b.eid, b.sn);
    }
  };
  std::map<nk::zenoh::QuerySource, V, Less> values_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, nk::zenoh::QuerySource>> order_;
};

// The data queries stored lately: a repeat of one already stored is acknowledged without storing
// it again.
class StoredAttempts {
 public:
  bool contains(const nk::zenoh::QuerySource& s) { return sources_.find(s) != nullptr; }
  void insert(const nk::zenoh::QuerySource& s) { (void)sources_.at(s); }

 private:
  RecentSources<std::monostate, 65536> sources_;
};

// The data queries refused lately, with how often each was refused: only a source's first refusal
// is worth an ERROR line; the repeats are counted.
class RefusedAttempts {
 public:
  // How often the source has been refused, this refusal included.
  std::uint64_t refused(const nk::zenoh::QuerySource& s) { return ++sources_.at(s); }
  // How often the source was refused before it was stored (0 when never).
  std::uint64_t stored(const nk::zenoh::QuerySource& s) {
    std::uint64_t* n = sources_.find(s);
    return n == nullptr ? 0 : std::exchange(*n, 0);  // its entry stays and expires as usual
  }

 private:
  RecentSources<std::uint64_t, 4096> sources_;
};

// Stores the query's payload and answers it; never waits (plain locks, a broadcast send, the
// layer's non-suspending reply), so it runs in the layer's callback as well as in a task.
void answer_data_query(const nk::zenoh::Query& query, ReceivedData& received, StoredAttempts& attempts,
                       RefusedAttempts& refusals, nk::async::BroadcastSender<std::uint32_t>& update_channel) {
  const auto source = query.source();
  if (source && attempts.contains(*source)) {
    NK_DEBUG(kTarget, "Data query {} repeats an attempt already stored; acknowledged, not stored again", source->sn);
    if (auto r = query.reply(std::span(&kAck, 1)); !r) NK_ERROR(kTarget, "Failed to send ACK reply: {}", r.error());
    return;
  }
  auto payload = query.shared_payload();  // not joined: parsed straight from its slices
  if (!payload) {
    NK_ERROR(kTarget, "Query has no payload");
    if (auto r = query.reply_err(nk::zenoh::as_bytes("no payload")); !r)
      NK_ERROR(kTarget, "Failed to send error reply: {}", r.error());
    return;
  }
  auto stored = store_data_payload(*payload, received);
  if (!stored) {
    // One ERROR per refused payload: the sender's repeats of the same attempt are only counted.
    const std::uint64_t times = source ? refusals.refused(*source) : 1;
    if (times == 1) {
      NK_ERROR(kTarget, "Data payload rejected: {}", stored.error());
    } else {
      NK_DEBUG(kTarget, "Data payload rejected again ({} times for data query {}): {}", times, source->sn,
               stored.error());
    }
    if (auto r = query.reply_err(nk::zenoh::as_bytes(stored.error().message)); !r)
      NK_ERROR(kTarget, "Failed to send error reply: {}", r.error());
    return;
  }
  if (source) {
    attempts.insert(*source);
    if (const std::uint64_t times = refusals.stored(*source); times > 0)
      NK_DEBUG(kTarget, "Data query {} stored after {} refusals", source->sn, times);
  }
  // The sample is stored, which is what the acknowledgement says; waking a waiting catch (tens of
  // microseconds when its thread sleeps) comes after it, off the shooter's wait.
  if (auto r = query.reply(std::span(&kAck, 1)); !r) NK_ERROR(kTarget, "Failed to send ACK reply: {}", r.error());
  (void)update_channel.send(*stored);  // no waiting catch is no error
}

}  // namespace

// Shared by the queryable's callback and its task. Until the task has started, queries go to it
// through its channel; from then on the callback answers each one itself, which saves a thread hop
// per exchange. The gate's lock keeps queries one at a time and in the order the layer delivers
// them, also across that switch.
struct DataResponder::State {
  nk::async::InlineOrQueue gate{nk::async::InlineOrQueue::Start::Closed};  // opened by the task
  StoredAttempts attempts;                                                 // under the gate's lock
  RefusedAttempts refusals;                                                // under the gate's lock
  std::shared_ptr<ReceivedData> received;
  nk::async::BroadcastSender<std::uint32_t> update_channel;
};

nk::Result<DataResponder> DataResponder::declare(const nk::zenoh::Session& session, std::string_view key,
                                                 std::shared_ptr<ReceivedData> received,
                                                 nk::async::BroadcastSender<std::uint32_t> update_channel) {
  auto state = std::make_shared<State>();
  state->received = std::move(received);
  state->update_channel = std::move(update_channel);
  // The callback owns the only sender: the channel closes when the layer drops the callback, which
  // is how the task learns that receiving has ended.
  // Declared complete (it alone answers its ship's key): a querier then sends each data query to
  // this queryable only, where it would otherwise also send the whole payload to every router that
  // re-declares it (measured: each 1 MiB shoot of a rat went to the coordinator's router too).
  auto [tx, rx] = nk::async::unbounded_channel<nk::zenoh::Query>();
  auto on_query = [state, tx = std::move(tx)](nk::zenoh::Query q) mutable {
    // Either way the query is completed towards the querier when its last handle goes: after the
    // answer here, in the task, or here when the channel refuses it.
    state->gate.submit(
        [&] {
          answer_data_query(q, *state->received, state->attempts, state->refusals, state->update_channel);
          return true;
        },
        [&] { return tx.send(std::move(q)); });
  };
  NK_TRY(auto queryable, session.declare_queryable(key, std::move(on_query), {.complete = true}));
  return DataResponder{std::move(queryable), std::move(rx), std::move(state), {}};
}

nk::async::Task<void> serve_data_queries(DataResponder responder, nk::async::OneshotSender<> ready) {
  auto& state = *responder.state;
  state.gate.open([&] {
    (void)ready.send();  // before any query is taken
    for (auto q = responder.queries.try_recv(); q.has_value(); q = responder.queries.try_recv()) {
      answer_data_query(q.value(), *state.received, state.attempts, state.refusals, state.update_channel);
      state.gate.uncount();
    }
  });
  // Only the end of the queryable's delivery comes here now.
  while (auto q = co_await responder.queries.recv()) {
    state.gate.drained(
        [&] { answer_data_query(*q, *state.received, state.attempts, state.refusals, state.update_channel); });
  }
  if (detail::session_ended(responder.session)) {
    NK_DEBUG(kTarget, "Data queries end: the ship's session is closed");
  } else {
    NK_ERROR(kTarget, "Error receiving data query: {}", nk::async::kChannelClosed);
  }
}

nk::async::Task<void> listen_best_effort(std::shared_ptr<detail::SampleFifo> samples,
                                         std::shared_ptr<ReceivedData> received,
                                         nk::async::BroadcastSender<std::uint32_t> update_channel) {
  for (;;) {
    auto next = co_await samples->samples.recv();
    if (!next) co_return;
    auto stored = accept_data_payload(next->payload, *received, update_channel);
    if (!stored) NK_DEBUG(kTarget, "Best-effort payload discarded: {}", stored.error());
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
