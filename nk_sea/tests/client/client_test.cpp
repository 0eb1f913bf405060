/*
 * Exercises the client side of a ship against a fake coordinator on a local port: registration
 * keys and the padded join, the ready wait, the join loop, the data and heartbeat responders,
 * deduplication by source number, per-id store bounds, and throughput. It also covers the outbound
 * forwarder's handling of refused puts, arrival order of coordinator packets, per-sender order of
 * outbound packets, and undecodable input. Each test starts a ship through the fixture, drives it
 * over the network or through ShipProbe's view of its state, and cancels its shutdown token at the
 * end.
 */
#include "client/client.hpp"

#include "client/link.hpp"
#include <nk_sea/net/data_payload.hpp>
#include <nk_sea/net/net_array.hpp>
#include <nk_sea/net/padding.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../ship/sea_fixture.hpp"
#include "../ship/ship_probe.hpp"

namespace nk_sea::client {
namespace {

using namespace std::chrono_literals;
using nk::log::Level;
using testing::eventually;
using testing::FakeCoordinator;
using testing::Line;
using testing::SeaTest;

// Uses the fixture's port, runtime, log capture and start helpers as they stand.
class ClientTest : public SeaTest {};

// The first reply to a query, waited for on this thread.
nk::zenoh::Reply query(const nk::zenoh::Session& s, const std::string& key, std::optional<nk::zenoh::Bytes> payload,
                       std::optional<std::uint32_t> source_sn = std::nullopt) {
  // The promise and flag are shared with the callbacks so they stay alive if the layer calls back
  // after this function returns.
  auto replies = std::make_shared<std::promise<nk::zenoh::Reply>>();
  auto got = std::make_shared<std::atomic<bool>>(false);
  auto future = replies->get_future();
  auto r = s.get(
      key, {.payload = std::move(payload), .timeout = 5000ms, .source_sn = source_sn},
      [replies, got](nk::zenoh::Reply reply) {
        // Only the first reply sets the promise; a second set_value would throw, so later replies
        // are dropped.
        if (!got->exchange(true)) replies->set_value(std::move(reply));
      },
      [replies, got] {
        // The completion callback fills in a Timeout reply only when no reply came first.
        if (!got->exchange(true))
          replies->set_value(nk::zenoh::Reply{.kind = nk::zenoh::ReplyKind::Timeout, .key = {}, .payload = {}});
      });
  EXPECT_TRUE(r.ok());
  // Blocks the calling thread until the first reply or the completion.
  return future.get();
}

std::vector<std::uint8_t> payload_of(std::uint32_t id, std::string_view variable, const net::NetArray<double>& a) {
  // The archive of the array is wrapped with the data id, the F64 type tag and the variable name.
  const auto data = nk_archive::to_bytes(a);
  return net::build_data_payload(id, static_cast<std::uint8_t>(VariableType::F64), variable, data->bytes());
}
std::vector<std::uint8_t> valid_payload(std::uint32_t id, std::string_view variable) {
  // A 2 x 2 matrix holding its 4 elements, which the responder accepts.
  return payload_of(id, variable, net::NetArray<double>{.cols = 2, .data = {1, 2, 3, 4}, .rows = 2});
}

std::size_t stored(ship::NetworkShipImpl& ship, std::uint32_t id) {
  std::shared_ptr<ReceivedData> data;
  {
    // The Client lock is held only to copy the shared pointer; the store is then read under its
    // own lock.
    auto guard = testing::ShipProbe::state(ship).client->try_lock();
    data = (*guard)->received_data();
  }
  auto store = data->read();
  auto it = store->by_id.find(id);
  // An id never stored counts as zero.
  return it == store->by_id.end() ? 0 : it->second.size();
}

TEST_F(ClientTest, RegistrationUsesTheShipsKeysAndAPaddedJoin) {
  struct Case {
    ShipKind kind;
    std::uint16_t domain;
    std::string key_name;
  };
  // The second name holds a '#', so its key name differs from the ship name, while the join still
  // carries the name unchanged.
  const Case cases[] = {
      {.kind = ShipKind::Rat("rat1"), .domain = 7, .key_name = "rat1"},
      {.kind = ShipKind::Wind("a#b"), .domain = 0, .key_name = "a_hash_b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind.name);
    log_.clear();
    // A fresh port per case keeps each case's coordinator apart from the previous one.
    port_ = testing::free_port();
    ::setenv("NEROK_DOMAIN_ID", std::to_string(c.domain).c_str(), 1);
    // The domain comes from the environment variable set just above, and the fake coordinator is
    // told the same domain.
    FakeCoordinator coord(port_, {.domain = c.domain});
    auto started = start(c.kind, options());
    ASSERT_TRUE(started.ok()) << started.error().message;
    auto ship = std::make_shared<ship::NetworkShipImpl>(std::move(started).value());
    // One heartbeat is sent directly so the test need not wait for the interval.
    auto beat = rt_->block_on(ship->send_heartbeat());
    ASSERT_TRUE(beat.ok());
    // A packet is pushed straight into the link's outbound end so the coordinator records a client
    // packet.
    auto outbound = testing::ShipProbe::state(*ship).link->coordinator_send();
    ASSERT_TRUE(outbound && outbound->try_send(net::Packet::of(net::PacketKind::VariableTaskRequest{"v"})) ==
                                nk::async::TrySend::sent);
    ASSERT_TRUE(eventually([&] { return !coord.heartbeats().empty() && !coord.packets().empty(); }));

    const std::string d = std::to_string(c.domain);
    auto joins = coord.joins();
    ASSERT_FALSE(joins.empty());
    // The join key depends only on the domain, not on the ship.
    EXPECT_EQ(joins[0].key, "nerok/" + d + "/coord/join");
    auto join = coord.decoded({joins[0]});
    ASSERT_EQ(join.size(), 1u);
    EXPECT_EQ(join[0].header, net::Header::join_request());
    ShipKind padded = c.kind;
    // The name is padded with '#' to 64 characters; "rat1" gets 60 of them.
    padded.name += std::string(64 - c.kind.name.size(), '#');
    // 800 is the disconnect timeout of the default program timing.
    EXPECT_EQ(join[0].kind, net::PacketKind(net::PacketKind::JoinRequest{.kind = padded,
                                                                         .rm_rules_on_disconnect = false,
                                                                         .domain_id = c.domain,
                                                                         .qos = net::Qos{},
                                                                         .disconnect_timeout_ms = 800}));
    EXPECT_EQ(coord.heartbeats()[0].key, "nerok/" + d + "/heartbeat/clients/" + c.key_name + "/coord");
    // A heartbeat is the single byte 0x00.
    EXPECT_EQ(coord.heartbeats()[0].payload, std::vector<std::uint8_t>{0x00});
    EXPECT_EQ(coord.packets()[0].key, "nerok/" + d + "/clients/" + c.key_name + "/coord");
    // The log line shows the plain name but the sanitized key in the path.
    EXPECT_EQ(lines_with("listening on").at(0).message,
              "Client " + c.kind.name + " listening on nerok/" + d + "/coord/clients/" + c.key_name);
    // The domain line appears only for a nonzero domain.
    EXPECT_EQ(lines_with("Client using domain ID").size(), c.domain != 0 ? 1u : 0u);
    // The Client's formatted form embeds the Timing as to_string writes it.
    EXPECT_EQ(fmt::format("{}", **testing::ShipProbe::state(*ship).client->try_lock()),
              fmt::format("Client {{ kind: {}, domain_id: {}, rm_rules_on_disconnect: false, timing: Timing {{ "
                          "heartbeat_interval_ms: 400, heartbeat_suppress_ms: 200, disconnect_timeout_ms: 800, "
                          "registration_timeout_ms: 2000, peer_dead_threshold: 3 }}, .. }}",
                          c.kind, c.domain));
    // Cancelling shutdown stops this case's ship before the next case starts.
    ship->shutdown().cancel();
  }
}

TEST_F(ClientTest, ReadyWaitNeedsAnAckUnlessTheShipIsTheReservedRat) {
  struct Case {
    ShipKind kind;
    bool wait_for_ready;
    bool waits;
  };
  // Only the reserved Rat skips the ready wait; a Wind with the same name still waits, and a
  // coordinator not asking for readiness needs none.
  const Case cases[] = {
      {.kind = ShipKind::Rat("r"), .wait_for_ready = true, .waits = true},
      {.kind = ShipKind::Rat("r"), .wait_for_ready = false, .waits = false},
      {.kind = ShipKind::Rat("#nerok"), .wait_for_ready = true, .waits = false},
      {.kind = ShipKind::Wind("#nerok"), .wait_for_ready = true, .waits = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} wait_for_ready={}", c.kind, c.wait_for_ready));
    log_.clear();
    port_ = testing::free_port();
    FakeCoordinator coord(port_, {.wait_for_ready = c.wait_for_ready});
    // start runs on another thread because it blocks until the Ack arrives.
    auto started = std::async(std::launch::async, [&] { return start(c.kind, options()); });
    const std::string info = fmt::format("{}: waiting for coordinator ready signal", c.kind);
    if (c.waits) {
      ASSERT_TRUE(wait_for_line(info));
      // Packets other than Ack do not release it.
      coord.send(net::sanitize_key(c.kind.name), net::Packet::of(net::PacketKind::CoordinatorAlive{}));
      // 300 ms without a result shows start is still waiting after the non-Ack packet.
      EXPECT_EQ(started.wait_for(300ms), std::future_status::timeout);
      coord.send(net::sanitize_key(c.kind.name), net::Packet::of(net::PacketKind::Ack{}));
    }
    ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
    auto ship = started.get();
    ASSERT_TRUE(ship.ok()) << ship.error().message;
    // The waiting line is logged only when the ship actually waited.
    EXPECT_EQ(lines_with(info).size(), c.waits ? 1u : 0u);
    EXPECT_EQ(lines_with("Received ack, all clients connected!").size(), c.waits ? 1u : 0u);
    ship->shutdown().cancel();
  }
}

TEST_F(ClientTest, OtherPacketsDuringTheJoinLoopEachCauseAnotherJoin) {
  // The coordinator answers nothing itself; the test answers each join with a RegistrationError,
  // which neither ends nor fails the attempt, and finally with a Welcome.
  FakeCoordinator coord(port_, {.answer_joins = false});
  // start blocks in the join loop until the Welcome, so it runs on another thread.
  auto started = std::async(std::launch::async, [&] { return start(ShipKind::Rat("r"), options()); });
  for (std::size_t answered = 0; answered < 3; ++answered) {
    // Each answer is sent only after a further join has arrived, so every answer follows its own
    // join.
    ASSERT_TRUE(eventually([&] { return coord.joins().size() > answered; }));
    coord.send("r", net::Packet::of(net::PacketKind::RegistrationError{"not yet"}));
  }
  // Three answers within well under 500 ms each: joins follow the answers, not only the 500 ms wait.
  ASSERT_TRUE(eventually([&] { return coord.joins().size() >= 4; }, 1s));
  // A Welcome ends the join loop and lets start return.
  coord.send("r", net::Packet::of(net::PacketKind::Welcome{}));
  auto ship = started.get();
  ASSERT_TRUE(ship.ok()) << ship.error().message;
  ship->shutdown().cancel();
}

TEST_F(ClientTest, RespondersStoreValidPayloadsAndAnswerEveryPing) {
  FakeCoordinator coord(port_, {});
  auto ship = start(ShipKind::Rat("r"), options());
  ASSERT_TRUE(ship.ok()) << ship.error().message;
  const auto& s = coord.session();

  struct Case {
    std::string name;
    std::optional<std::vector<std::uint8_t>> payload;
    nk::zenoh::ReplyKind reply;
    std::vector<std::uint8_t> reply_payload;
    std::string logged;
    std::uint32_t id;
    std::size_t stored_after;
  };
  auto text = [](std::string_view t) { return std::vector<std::uint8_t>(t.begin(), t.end()); };
  // Each case gives the reply kind and payload, the single Error line expected, and how many
  // samples its id holds afterwards.
  const Case cases[] = {
      {.name = "no payload",
       .payload = std::nullopt,
       .reply = nk::zenoh::ReplyKind::Error,
       .reply_payload = text("no payload"),
       .logged = "Query has no payload",
       .id = 0,
       .stored_after = 0},
      {.name = "empty",
       .payload = std::vector<std::uint8_t>{},
       .reply = nk::zenoh::ReplyKind::Error,
       .reply_payload = text("payload too short"),
       .logged = "Data payload rejected: payload too short",
       .id = 0,
       .stored_after = 0},
      {.name = "68 bytes",
       .payload = std::vector<std::uint8_t>(68, 0),
       .reply = nk::zenoh::ReplyKind::Error,
       .reply_payload = text("payload too short"),
       .logged = "Data payload rejected: payload too short",
       .id = 0,
       .stored_after = 0},
      // Dimensions that do not describe the elements make no matrix; a peer's name is escaped.
      {.name = "3 x 5 for 4 elements",
       .payload = payload_of(5, "v\nx", net::NetArray<double>{.cols = 5, .data = {1, 2, 3, 4}, .rows = 3}),
       .reply = nk::zenoh::ReplyKind::Error,
       .reply_payload = text(
           R"(archive of 'v\nx' is not a valid NetArray of its element type: 3 x 5 needs 15 elements but holds 4)"),
       .logged =
           R"(Data payload rejected: archive of 'v\nx' is not a valid NetArray of its element type: 3 x 5 needs 15 elements but holds 4)",
       .id = 5,
       .stored_after = 0},
      // Large enough to arrive in fragments and be kept where the layer put it: checked there.
      {.name = "large, 300 x 300 for 89,999 elements",
       .payload = payload_of(6, "big",
                             net::NetArray<double>{.cols = 300, .data = std::vector<double>(89999, 2.5), .rows = 300}),
       .reply = nk::zenoh::ReplyKind::Error,
       .reply_payload = text("archive of 'big' is not a valid NetArray of its element type: 300 x 300 needs 90000 "
                             "elements but holds 89999"),
       .logged = "Data payload rejected: archive of 'big' is not a valid NetArray of its element type: 300 x 300 needs "
                 "90000 elements but holds 89999",
       .id = 6,
       .stored_after = 0},
      {.name = "large, valid",
       .payload = payload_of(6, "big",
                             net::NetArray<double>{.cols = 300, .data = std::vector<double>(90000, 2.5), .rows = 300}),
       .reply = nk::zenoh::ReplyKind::Ok,
       .reply_payload = {0x00},
       .logged = "",
       .id = 6,
       .stored_after = 1},
      {.name = "valid",
       .payload = valid_payload(5, "v"),
       .reply = nk::zenoh::ReplyKind::Ok,
       .reply_payload = {0x00},
       .logged = "",
       .id = 5,
       .stored_after = 1},
      {.name = "same id again",
       .payload = valid_payload(5, "v"),
       .reply = nk::zenoh::ReplyKind::Ok,
       .reply_payload = {0x00},
       .logged = "",
       .id = 5,
       .stored_after = 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    auto reply = query(s, "nerok/0/data/r", c.payload);
    EXPECT_EQ(reply.kind, c.reply);
    EXPECT_EQ(reply.payload, c.reply_payload);
    if (c.logged.empty()) {
      // Accepted payloads must log neither a rejection nor a missing payload.
      EXPECT_TRUE(lines_with("rejected").empty() && lines_with("no payload").empty());
    } else {
      // A rejection logs exactly one Error line under the client target.
      EXPECT_EQ(lines_with(c.logged), (std::vector<Line>{{Level::Error, "nk_sea::client", c.logged}}));
    }
    EXPECT_EQ(stored(*ship, c.id), c.stored_after);
  }

  // A short best-effort put is dropped with a DEBUG line and nothing answered or stored.
  log_.clear();
  // A put gets no reply, so the outcome is seen only in the log and the store.
  ASSERT_TRUE(s.put("nerok/0/data/r", std::vector<std::uint8_t>(10, 1)).ok());
  ASSERT_TRUE(wait_for_line("Best-effort payload discarded: payload too short"));
  EXPECT_EQ(lines_with("Best-effort").at(0).level, Level::Debug);
  EXPECT_EQ(stored(*ship, 0), 0u);
  // A valid one is stored.
  ASSERT_TRUE(s.put("nerok/0/data/r", valid_payload(9, "w")).ok());
  // Puts are handled asynchronously, so the stored count is polled.
  EXPECT_TRUE(eventually([&] { return stored(*ship, 9) == 1; }));

  // Pings are answered with 0x00, a payload or not.
  for (const auto& p : {std::optional<std::vector<std::uint8_t>>{}, std::optional(text("hello"))}) {
    auto reply = query(s, "nerok/0/heartbeat/r", p);
    EXPECT_EQ(reply.kind, nk::zenoh::ReplyKind::Ok);
    EXPECT_EQ(reply.payload, std::vector<std::uint8_t>{0x00});
  }
  ship->shutdown().cancel();
}

// A sender repeats an attempt it saw no answer to under the same source number; the receiver may
// have stored the first copy already (its answer was late or lost). The repeat is acknowledged,
// so the sender stops, and stored once. Queries without a source (another implementation's
// sender) are stored each time, as before.
TEST_F(ClientTest, ARepeatedAttemptIsAcknowledgedAndStoredOnce) {
  FakeCoordinator coord(port_, {});
  auto ship = start(ShipKind::Rat("r"), options());
  ASSERT_TRUE(ship.ok()) << ship.error().message;
  // A second sender: a client of the coordinator's router.
  auto other = nk::zenoh::Session::open(testing::config_of(
      fmt::format(R"({{mode:"client",scouting:{{multicast:{{enabled:false}},gossip:{{enabled:false}}}},)"
                  R"(connect:{{endpoints:["tcp/127.0.0.1:{}"]}}}})",
                  port_)));
  ASSERT_TRUE(other.ok()) << other.error().message;
  // Until the new session has its route to the ship, its queries end unanswered; a query without
  // a payload is refused and stores nothing.
  ASSERT_TRUE(
      eventually([&] { return query(*other, "nerok/0/data/r", std::nullopt).kind == nk::zenoh::ReplyKind::Error; }));
  std::shared_ptr<ReceivedData> data;
  {
    auto guard = testing::ShipProbe::state(*ship).client->try_lock();
    data = (*guard)->received_data();
  }
  // A bound of two samples lets the case list reach a full store for id 5.
  data->write()->limits.samples = 2;
  struct Case {
    std::string name;
    const nk::zenoh::Session* from;
    std::uint32_t id;
    std::optional<std::uint32_t> sn;
    nk::zenoh::ReplyKind reply;
    std::size_t stored_after;
  };
  const auto& coordinator = coord.session();
  // Trace: id 5 with source number 1 is stored once and its repeats add nothing, number 2 makes
  // two, and id 6 from the other session is stored separately. Number 3 on id 5 is refused at the
  // bound, and id 7 without a number is stored on each query.
  const Case cases[] = {
      {"first attempt", &coordinator, 5, 1, nk::zenoh::ReplyKind::Ok, 1},
      {"its repeat", &coordinator, 5, 1, nk::zenoh::ReplyKind::Ok, 1},
      {"and another", &coordinator, 5, 1, nk::zenoh::ReplyKind::Ok, 1},
      {"the sender's next send", &coordinator, 5, 2, nk::zenoh::ReplyKind::Ok, 2},
      {"the same number from another sender", &*other, 6, 1, nk::zenoh::ReplyKind::Ok, 1},
      {"its repeat, through the router", &*other, 6, 1, nk::zenoh::ReplyKind::Ok, 1},
      // A refused attempt stored nothing: its repeat is stored once there is room.
      {"refused: store full", &coordinator, 5, 3, nk::zenoh::ReplyKind::Error, 2},
      {"no source", &coordinator, 7, std::nullopt, nk::zenoh::ReplyKind::Ok, 1},
      {"no source again", &coordinator, 7, std::nullopt, nk::zenoh::ReplyKind::Ok, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(query(*c.from, "nerok/0/data/r", valid_payload(c.id, "v"), c.sn).kind, c.reply);
    EXPECT_EQ(stored(*ship, c.id), c.stored_after);
  }
  // The catch takes both samples of id 5, leaving room again.
  auto caught = rt_->block_on(ship->catch_<double>(5));
  ASSERT_TRUE(caught.ok());
  EXPECT_EQ(caught->size(), 2u);
  // The refused number 3 is now accepted and stored, so the refusal did not record it as seen.
  EXPECT_EQ(query(coordinator, "nerok/0/data/r", valid_payload(5, "v"), 3).kind, nk::zenoh::ReplyKind::Ok);
  EXPECT_EQ(stored(*ship, 5), 1u);
  ship->shutdown().cancel();
}

// A catcher that has fallen behind: its store of one data id stops growing at the bound, the
// sender is told why, and what was stored stays. Small limits stand for the real ones.
TEST_F(ClientTest, TheStoreOfADataIdStopsAtItsBoundAndTellsTheSender) {
  FakeCoordinator coord(port_, {});
  auto ship = start(ShipKind::Rat("r"), options());
  ASSERT_TRUE(ship.ok()) << ship.error().message;
  std::shared_ptr<ReceivedData> data;
  {
    auto guard = testing::ShipProbe::state(*ship).client->try_lock();
    data = (*guard)->received_data();
  }
  // One small sample's archive size; the byte bound is set to ten of them, so small payloads hit
  // the three-sample bound first.
  const std::size_t sample_bytes =
      nk_archive::to_bytes(net::NetArray<double>{.cols = 2, .data = {1, 2, 3, 4}, .rows = 2})->bytes().size();
  data->write()->limits = StoreLimits{.samples = 3, .bytes = 10 * sample_bytes};
  // A 2 x 40 array, which the case list treats as over the byte bound by itself.
  const auto big =
      payload_of(8, "big", net::NetArray<double>{.cols = 40, .data = std::vector<double>(80, 1), .rows = 2});
  struct Case {
    std::string name;
    std::vector<std::uint8_t> payload;
    std::uint32_t id;
    bool refused;
    std::size_t stored_after;
  };
  const Case cases[] = {
      {.name = "1st", .payload = valid_payload(5, "v"), .id = 5, .refused = false, .stored_after = 1},
      {.name = "2nd", .payload = valid_payload(5, "v"), .id = 5, .refused = false, .stored_after = 2},
      {.name = "3rd", .payload = valid_payload(5, "v"), .id = 5, .refused = false, .stored_after = 3},
      {.name = "4th is one too many", .payload = valid_payload(5, "v"), .id = 5, .refused = true, .stored_after = 3},
      {.name = "another id", .payload = valid_payload(6, "w"), .id = 6, .refused = false, .stored_after = 1},
      // Over the byte bound on its own: the first of its id is still stored, a second is not.
      {.name = "large first", .payload = big, .id = 8, .refused = false, .stored_after = 1},
      {.name = "large second", .payload = big, .id = 8, .refused = true, .stored_after = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    auto reply = query(coord.session(), "nerok/0/data/r", c.payload);
    if (c.refused) {
      EXPECT_EQ(reply.kind, nk::zenoh::ReplyKind::Error);
      const auto bytes = reply.payload.to_bytes();
      const std::string text(bytes.begin(), bytes.end());
      // rfind at position 0 checks that the text starts with the store-full message.
      EXPECT_EQ(text.rfind(fmt::format("store full: data id {} already holds", c.id), 0), 0u) << text;
      // The refusal text also names both bounds.
      EXPECT_NE(text.find(fmt::format("at most 3 samples and {} bytes are kept per data id", 10 * sample_bytes)),
                std::string::npos)
          << text;
      EXPECT_EQ(lines_with("Data payload rejected: store full").size(), 1u);
    } else {
      EXPECT_EQ(reply.kind, nk::zenoh::ReplyKind::Ok);
      EXPECT_TRUE(lines_with("rejected").empty());
    }
    EXPECT_EQ(stored(*ship, c.id), c.stored_after);
  }
  // Once a catch has taken the samples, the id is stored again.
  auto caught = rt_->block_on(ship->catch_<double>(5));
  ASSERT_TRUE(caught.ok());
  EXPECT_EQ(caught->size(), 3u);
  EXPECT_EQ(query(coord.session(), "nerok/0/data/r", valid_payload(5, "v")).kind, nk::zenoh::ReplyKind::Ok);
  ship->shutdown().cancel();
}

TEST_F(ClientTest, RespondersKeepUpWithManyQueriesAtOnce) {
  FakeCoordinator coord(port_, {});
  auto ship = start(ShipKind::Rat("r"), options());
  ASSERT_TRUE(ship.ok()) << ship.error().message;
  constexpr int kQueries = 200;
  std::atomic<int> acked{0}, ponged{0}, done{0};
  for (int i = 0; i < kQueries; ++i) {
    for (bool data : {true, false}) {
      auto r = coord.session().get(
          data ? "nerok/0/data/r" : "nerok/0/heartbeat/r",
          {.payload = data ? std::optional(valid_payload(100 + i % 10, "v")) : std::nullopt, .timeout = 20000ms},
          [&, data](nk::zenoh::Reply reply) {
            // Only Ok replies carrying 0x00 are counted, split between data and heartbeat.
            if (reply.ok() && reply.payload == std::vector<std::uint8_t>{0x00}) ++(data ? acked : ponged);
          },
          [&] { ++done; });
      ASSERT_TRUE(r.ok());
    }
  }
  ASSERT_TRUE(eventually([&] { return done == 2 * kQueries; }, 30s));
  EXPECT_EQ(acked, kQueries);
  EXPECT_EQ(ponged, kQueries);
  std::size_t total = 0;
  for (std::uint32_t id = 100; id < 110; ++id) total += stored(*ship, id);
  // Every data query stored exactly one sample, summed over the ten ids.
  EXPECT_EQ(total, static_cast<std::size_t>(kQueries));
  ship->shutdown().cancel();
}

TEST_F(ClientTest, ARefusedPutDropsOnePacketAndTheForwarderCarriesOn) {
  auto session = nk::zenoh::Session::open(testing::loopback_router_config(port_));
  ASSERT_TRUE(session.ok());
  auto shared = std::make_shared<nk::zenoh::Session>(std::move(session).value());
  // The link gives a sender and a forwarder task that puts what the sender queues.
  auto link = open_outbound(*shared, "nerok/0/clients/r/coord", net::Qos{});
  Outbound tx = std::move(link.sender);
  auto task = rt_->spawn(std::move(link.forwarder));
  ASSERT_EQ(tx.try_send(net::Packet::of(net::PacketKind::Ack{})), nk::async::TrySend::sent);
  std::this_thread::sleep_for(100ms);  // the first one goes out before the session closes
  // After the close every put fails, and the test checks that each failure is handled by itself.
  ASSERT_TRUE(shared->close().ok());   // from here on the layer refuses every put
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(tx.try_send(net::Packet::of(net::PacketKind::Ack{})), nk::async::TrySend::sent);
    // Each queued packet adds exactly one failure line, so one refusal costs only that packet.
    ASSERT_TRUE(eventually([&] { return lines_with("Failed to send to coordinator").size() == std::size_t(i + 1); }));
  }
  EXPECT_EQ(lines_with("Failed to send to coordinator").at(0).level, Level::Error);
  // The sender stays open and the forwarder keeps running after the failures.
  EXPECT_FALSE(tx.is_closed());
  EXPECT_FALSE(task.is_finished());
  // Dropping the last sender ends the forwarder.
  tx = {};
  EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
}

// Small packets are handed on in the subscriber's callback; a Wind (for the wind inbox) or a large
// packet goes through the receiver task, and whatever arrives behind it must wait its turn.
TEST_F(ClientTest, CoordinatorPacketsReachTheShipInArrivalOrderWhicheverWayTheyGo) {
  FakeCoordinator coord(port_, {});
  auto started = start(ShipKind::Rat("r"), options());
  ASSERT_TRUE(started.ok()) << started.error().message;
  auto ship = std::make_shared<ship::NetworkShipImpl>(std::move(started).value());
  auto inbound = rt_->block_on(ship->subscribe_coordinator()).value().value();
  auto action = [](std::string variable) {
    return net::Packet::of(
        net::PacketKind::RatAction{.variable = std::move(variable), .action = Action(Action::Sail{}), .locked = false});
  };
  std::vector<net::Packet> sent;
  // Winds fall at 3, 13, 23 and so on, and large actions at 7, 22, 37 and 52; none coincide, and a
  // coincidence would give a Wind.
  for (int i = 0; i < 60; ++i) {
    if (i % 10 == 3) {
      sent.push_back(net::Packet::of(net::PacketKind::Wind{}));
    } else if (i % 15 == 7) {
      // A 100,000-character variable name makes the packet large enough to take the task path.
      sent.push_back(action(std::string(100'000, static_cast<char>('a' + i % 26))));  // decoded by the task
    } else {
      sent.push_back(action(std::to_string(i)));
    }
  }
  for (const auto& p : sent) coord.send("r", p);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // Each packet gets up to 10 s, and they must come in the order sent.
    auto got = rt_->block_on(nk::async::timeout(10s, inbound.recv()));
    ASSERT_TRUE(got.ok()) << "packet " << i << " did not come";
    ASSERT_TRUE(got->has_value()) << "packet " << i;
    // The first element of what is received is the packet.
    EXPECT_EQ((*got)->first, sent[i]) << "packet " << i;
  }
  ship->shutdown().cancel();
}

// Several tasks send at once; each packet is put by its sender when nothing is queued ahead of it,
// else by the forwarder, and every sender's packets must still leave in the order it sent them.
TEST_F(ClientTest, OutboundPacketsOfEachSenderLeaveInTheOrderSent) {
  constexpr int kSenders = 6;
  constexpr int kEach = 400;
  FakeCoordinator coord(port_, {});
  auto session = testing::loopback_ship_session(port_)();
  ASSERT_TRUE(session.ok());
  auto link = open_outbound(*session, "nerok/0/clients/r/coord", net::Qos{});
  Outbound outbound = std::move(link.sender);
  // The forwarder is detached; it runs until the last sender copy is gone.
  rt_->spawn(std::move(link.forwarder)).detach();
  // The texts of everything received so far, in arrival order (one copy of the list per call).
  auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& p : coord.decoded(coord.packets())) {
      const auto* request = p.kind.get_if<net::PacketKind::VariableTaskRequest>();
      // Packets other than task requests show as empty texts.
      out.push_back(request ? request->text : std::string());
    }
    return out;
  };
  // Until the coordinator's subscriber is matched, puts reach nobody.
  ASSERT_TRUE(eventually([&] {
    (void)outbound.try_send(net::Packet::of(net::PacketKind::VariableTaskRequest{"probe"}));
    std::this_thread::sleep_for(20ms);  // one probe at a time
    return !coord.packets().empty();
  }));
  // Half of them are tasks waiting while the queue is full, half plain threads that never wait.
  auto packet = [](int i, int j) {
    return net::Packet::of(net::PacketKind::VariableTaskRequest{fmt::format("{}-{}", i, j)});
  };
  std::vector<nk::async::JoinHandle<void>> tasks;
  std::vector<std::thread> threads;
  for (int i = 0; i < kSenders; ++i) {
    // Even senders are tasks awaiting send when the queue is full; odd senders are threads
    // spinning on try_send with a yield.
    if (i % 2 == 0) {
      tasks.push_back(rt_->spawn([outbound, packet, i]() -> nk::async::Task<void> {
        for (int j = 0; j < kEach; ++j) EXPECT_TRUE((co_await outbound.send(packet(i, j))).ok());
      }));
    } else {
      threads.emplace_back([outbound, packet, i] {
        for (int j = 0; j < kEach; ++j) {
          while (outbound.try_send(packet(i, j)) == nk::async::TrySend::full) std::this_thread::yield();
        }
      });
    }
  }
  // All senders finish before the received packets are counted.
  for (auto& t : tasks) (void)rt_->block_on(t.join());
  for (auto& t : threads) t.join();
  std::vector<int> next(kSenders, 0);
  // Waits until every non-probe packet has arrived, 6 x 400 in all.
  ASSERT_TRUE(eventually([&] {
    const auto all = texts();
    return std::count_if(all.begin(), all.end(), [](const std::string& t) { return t != "probe"; }) == kSenders * kEach;
  }));
  for (const std::string& t : texts()) {
    if (t == "probe") continue;
    // A text "i-j" gives sender i and sequence number j.
    const int sender = std::stoi(t.substr(0, t.find('-')));
    // Each sender's numbers must arrive as 0, 1, 2 and so on; interleaving between senders is
    // free.
    ASSERT_EQ(std::stoi(t.substr(t.find('-') + 1)), next[sender]) << "sender " << sender;
    ++next[sender];
  }
}

TEST_F(ClientTest, UndecodableCoordinatorBytesAreLoggedAndDropped) {
  FakeCoordinator coord(port_, {});
  auto ship = start(ShipKind::Rat("r"), options());
  ASSERT_TRUE(ship.ok()) << ship.error().message;
  // Three bytes that the ship cannot decode as a packet.
  const std::vector<std::uint8_t> junk{1, 2, 3};
  coord.send_raw("r", junk);
  coord.send_raw("r", junk);
  // Two lines for two sends show the receiver carries on after the first bad packet.
  ASSERT_TRUE(eventually([&] { return lines_with("Failed to deserialize coordinator packet").size() == 2; }));
  EXPECT_EQ(lines_with("Failed to deserialize coordinator packet").at(0).level, Level::Error);
  ship->shutdown().cancel();
}

}  // namespace
}  // namespace nk_sea::client
