// Two ships on one scripted coordinator, connected to each other directly over 127.0.0.1 (a
// router with gossip off does not introduce its peers), plus helpers for a raw stand-in
// receiver on the coordinator's session: a queryable that answers, refuses or holds data queries.
#pragma once

#include <nk_archive/archive.hpp>
#include <nk_sea/net/data_payload.hpp>
#include <nk_sea/ship/ship.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/send.hpp"
#include "sea_fixture.hpp"
#include "ship_probe.hpp"

namespace nk_sea::testing {

inline client::SessionOpener ship_session(std::uint16_t router, std::uint16_t listen,
                                          std::optional<std::uint16_t> peer) {
  return [=]() {
    std::string connect = fmt::format(R"("tcp/127.0.0.1:{}")", router);
    if (peer) connect += fmt::format(R"(,"tcp/127.0.0.1:{}")", *peer);
    return nk::zenoh::Session::open(
        config_of(fmt::format(R"({{mode:"peer",scouting:{{multicast:{{enabled:false}},gossip:{{enabled:false}}}},)"
                              R"(connect:{{endpoints:[{}],retry:{{period_init_ms:100,period_max_ms:200}}}},)"
                              R"(listen:{{endpoints:["tcp/127.0.0.1:{}"]}}}})",
                              connect, listen)));
  };
}

inline NetworkShipAddress address(const std::string& name, net::Reliability reliability) {
  NetworkShipAddress a;
  a.kind = ShipKind::Rat(name);
  a.node_mode = net::Qos{reliability, net::Durability::Volatile};
  return a;
}

// A data queryable on another session. Mode Answer acknowledges, Refuse sends an error reply with
// `refusal`, Hold keeps every query unanswered until `release_newest`.
class StandIn {
 public:
  enum class Mode { Answer, Refuse, Hold };
  StandIn(nk::zenoh::Session& session, const std::string& key, Mode mode, std::string refusal = "")
      : state_(std::make_shared<State>()) {
    auto q = session.declare_queryable(key, [st = state_, mode, refusal](nk::zenoh::Query query) {
      std::lock_guard lock(st->mu);
      auto payload = query.payload();
      st->payloads.push_back(payload.value_or(nk::zenoh::Bytes{}));
      st->sources.push_back(query.source());
      st->priorities.push_back(query.priority());
      const std::uint8_t ack = 0;
      if (mode == Mode::Answer) (void)query.reply(std::span(&ack, 1));
      if (mode == Mode::Refuse) (void)query.reply_err(nk::zenoh::as_bytes(refusal));
      if (mode == Mode::Hold) {
        auto parsed = client::parse_data_payload(st->payloads.back());
        st->held.emplace_back(parsed ? parsed->name : "", std::move(query));
      }
    });
    if (!q) throw std::runtime_error(q.error().message);
    queryable_.emplace(std::move(q).value());
  }
  std::size_t queries() const {
    std::lock_guard lock(state_->mu);
    return state_->payloads.size();
  }
  // The source info of each query so far, in arrival order.
  std::vector<std::optional<nk::zenoh::QuerySource>> sources() const {
    std::lock_guard lock(state_->mu);
    return state_->sources;
  }
  // The priority each query so far was sent with, in arrival order.
  std::vector<nk::zenoh::Priority> priorities() const {
    std::lock_guard lock(state_->mu);
    return state_->priorities;
  }
  // The variable names of the payloads received so far.
  std::vector<std::string> variables() const {
    std::lock_guard lock(state_->mu);
    std::vector<std::string> out;
    for (const auto& p : state_->payloads) {
      auto parsed = client::parse_data_payload(p);
      out.push_back(parsed ? parsed->name : "?");
    }
    return out;
  }
  // Acknowledges the newest held query of `variable`.
  void release_newest(std::string_view variable) {
    std::lock_guard lock(state_->mu);
    for (auto it = state_->held.rbegin(); it != state_->held.rend(); ++it) {
      if (it->first != variable) continue;
      const std::uint8_t ack = 0;
      (void)it->second.reply(std::span(&ack, 1));
      state_->held.erase(std::next(it).base());
      return;
    }
  }
  void undeclare() { queryable_.reset(); }

 private:
  struct State {
    std::mutex mu;
    std::vector<nk::zenoh::Bytes> payloads;
    std::vector<std::optional<nk::zenoh::QuerySource>> sources;
    std::vector<nk::zenoh::Priority> priorities;
    std::vector<std::pair<std::string, nk::zenoh::Query>> held;  // (variable, query)
  };
  std::shared_ptr<State> state_;
  std::optional<nk::zenoh::Queryable> queryable_;
};

class ShipPairTest : public SeaTest {
 protected:
  void start_pair() {
    coord_.emplace(port_, FakeCoordinator::Options{});
    a_ = start_ship("a", free_port(), std::nullopt);
    b_ = start_ship("b", free_port(), a_port_);
  }
  std::shared_ptr<ship::NetworkShipImpl> start_ship(const std::string& name, std::uint16_t listen,
                                                    std::optional<std::uint16_t> peer) {
    if (!peer) a_port_ = listen;
    auto started = rt_->block_on(ship::NetworkShipImpl::init_on_session(
        ShipKind::Rat(name), options(), net::Qos{}, false,
        [](ship::TorpedoSender) -> nk::async::Task<void> { co_return; }, ship_session(port_, listen, peer)));
    if (!started) throw std::runtime_error(started.error().message);
    return std::make_shared<ship::NetworkShipImpl>(std::move(started).value());
  }

  template <class T>
  nk::Result<void> shoot(ship::NetworkShipImpl& from, const std::vector<NetworkShipAddress>& targets, std::uint32_t id,
                         const net::NetArray<T>& data, const std::string& variable = "m") {
    return rt_->block_on(from.shoot(targets, id, data, variable_type_of<T>, variable));
  }
  // A catch bounded by `limit`, so that a test fails rather than hangs.
  template <class T>
  nk::Result<std::vector<net::NetArray<T>>> catch_within(ship::NetworkShipImpl& at, std::uint32_t id,
                                                         std::chrono::milliseconds limit = 20s) {
    auto r = rt_->block_on(nk::async::timeout(limit, at.catch_<T>(id)));
    if (!r) return std::move(r).error();
    return std::move(r).value();
  }
  // Stores raw samples straight into a ship's received-data map, as the responders would (with the
  // shape their validation records, when it passes).
  static void store(ship::NetworkShipImpl& at, std::uint32_t id, client::ReceivedSample sample) {
    if (auto shape = client::stored_shape(sample.bytes, sample.element_type)) sample.shape = *shape;
    auto guard = testing::ShipProbe::state(at).client->try_lock();
    (*guard)->received_data()->write()->by_id[id].push_back(std::move(sample));
  }
  static std::size_t stored(ship::NetworkShipImpl& at, std::uint32_t id) {
    auto guard = testing::ShipProbe::state(at).client->try_lock();
    auto store = (*guard)->received_data()->read();
    auto it = store->by_id.find(id);
    return it == store->by_id.end() ? 0 : it->second.size();
  }

  std::optional<FakeCoordinator> coord_;
  std::shared_ptr<ship::NetworkShipImpl> a_, b_;
  std::uint16_t a_port_ = 0;
};

template <class T>
net::NetArray<T> pattern(std::size_t rows, std::size_t cols, int seed = 0) {
  net::NetArray<T> m;
  m.rows = rows;
  m.cols = cols;
  m.data.resize(rows * cols);
  for (std::size_t i = 0; i < m.data.size(); ++i) {
    if constexpr (std::is_floating_point_v<T>) {
      m.data[i] = static_cast<T>(static_cast<double>(i) * 0.25 + seed);
    } else {
      m.data[i] = static_cast<T>(i * 7 + static_cast<std::size_t>(seed));
    }
  }
  return m;
}

}  // namespace nk_sea::testing
