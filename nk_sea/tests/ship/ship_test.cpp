#include "nk_sea/ship/ship.hpp"

#include "ship/supervisor.hpp"
#include <nk_archive/archive.hpp>
#include <nk_async/time.hpp>
#include <nk_sea/logging.hpp>
#include <nk_sea/network.hpp>
#include <nk_testing/child_entry.hpp>
#include <nk_testing/netns.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "sea_fixture.hpp"
#include "ship_probe.hpp"

namespace nk_sea::ship {
namespace {

using namespace std::chrono_literals;
using nk::log::Level;
using testing::Clock;
using testing::eventually;
using testing::FakeCoordinator;
using testing::Line;
using testing::SeaTest;

class ShipTest : public SeaTest {
 protected:
  // Short timing, so that one reconnect attempt publishes one join (its limit is below the 500 ms
  // join wait).
  static constexpr Timing kQuickTiming{.heartbeat_interval_ms = 100,
                                       .heartbeat_suppress_ms = 50,
                                       .disconnect_timeout_ms = 300,
                                       .registration_timeout_ms = 400,
                                       .peer_dead_threshold = 3};

  // A started ship under back-off { 100, 400 } with its heartbeat loop; null when it did not start
  // (the reason is reported).
  std::shared_ptr<NetworkShipImpl> start_reconnecting(nk::async::JoinHandle<void>& beats) {
    auto started = start(ShipKind::Rat("r"), options(ReconnectPolicy::backoff(100, 400), kQuickTiming));
    EXPECT_TRUE(started.ok()) << started.error().message;
    if (!started.ok()) return nullptr;
    auto ship = std::make_shared<NetworkShipImpl>(std::move(started).value());
    beats = NetworkShipImpl::spawn_heartbeat(ship);
    return ship;
  }
};

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Every Wind packet in the client's inbox right now.
std::size_t drain_wind_inbox(NetworkShipImpl& ship, nk::async::Runtime& rt) {
  return rt
      .block_on([](client::SharedClient c) -> nk::async::Task<std::size_t> {
        auto inbox = (co_await c->lock())->wind_inbox();
        auto rx = co_await inbox->lock();
        std::size_t n = 0;
        while (rx->try_recv().has_value()) ++n;
        co_return n;
      }(testing::ShipProbe::state(ship).client))
      .value();
}

TEST_F(ShipTest, StartUpRefusesBadNamesAndTimingBeforeOpeningASession) {
  struct Case {
    std::string name;
    Timing timing;
    std::string error_part;
  };
  const Timing ok = program_timing();
  const Case cases[] = {
      {.name = "", .timing = ok, .error_part = "it is empty"},
      {.name = "a/b", .timing = ok, .error_part = "it contains '/'"},
      {.name = "x*", .timing = ok, .error_part = "it contains '*'"},
      {.name = "$x", .timing = ok, .error_part = "it contains '$'"},
      {.name = "ab#", .timing = ok, .error_part = "ends in '#'"},
      {.name = "r",
       .timing = Timing{.heartbeat_interval_ms = 0,
                        .heartbeat_suppress_ms = 0,
                        .disconnect_timeout_ms = 800,
                        .registration_timeout_ms = 2000,
                        .peer_dead_threshold = 3},
       .error_part = "heartbeat_interval_ms must be greater than zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int opened = 0;
    auto r = rt_->block_on(NetworkShipImpl::init_on_session(
        ShipKind::Rat(c.name), options(ReconnectPolicy::never(), c.timing), net::Qos{}, false,
        [](TorpedoSender) -> nk::async::Task<void> { co_return; },
        [&]() -> nk::Result<nk::zenoh::Session> {
          ++opened;
          return nk::err("not expected");
        }));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << r.error().message;
    EXPECT_EQ(opened, 0);
  }
}

TEST_F(ShipTest, NoCoordinatorGivesTwoAttemptsWithTheHookBetween) {
  Timing timing = program_timing();
  timing.registration_timeout_ms = 700;
  std::vector<Clock::time_point> hook_calls;
  bool hook_got_sender = false;
  const auto t0 = Clock::now();
  auto r = start(ShipKind::Rat("r"), options(ReconnectPolicy::never(), timing),
                 [&](TorpedoSender tx) -> nk::async::Task<void> {
                   hook_calls.push_back(Clock::now());
                   hook_got_sender = tx.valid();
                   co_return;
                 });
  const auto t1 = Clock::now();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Rat(\"r\") Registration timed out \u2014 no coordinator reachable");
  ASSERT_EQ(hook_calls.size(), 1u);
  EXPECT_TRUE(hook_got_sender);
  EXPECT_GE(seconds_between(t0, hook_calls[0]), 0.65);
  EXPECT_GE(seconds_between(t0, t1), 1.35);
  EXPECT_LT(seconds_between(t0, t1), 4.0);
  EXPECT_EQ(lines_with("Registered.").size(), 0u);
}

TEST_F(ShipTest, CoordinatorStartingBetweenAttemptsRegistersAndWindArrivesOnce) {
  Timing timing = program_timing();
  timing.registration_timeout_ms = 1000;
  std::unique_ptr<FakeCoordinator> coord;
  TorpedoSender kept;
  auto r = start(ShipKind::Wind("w"), options(ReconnectPolicy::never(), timing),
                 [&](TorpedoSender torpedo) -> nk::async::Task<void> {
                   coord = std::make_unique<FakeCoordinator>(port_, FakeCoordinator::Options{});
                   kept = std::move(torpedo);
                   co_return;
                 });
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_TRUE(coord);
  EXPECT_EQ(lines_with("Registered.").size(), 1u);

  net::PacketKind::Wind wind;
  wind.items.resize(2);
  coord->send("w", net::Packet::of(wind));
  std::size_t delivered = 0;
  ASSERT_TRUE(eventually([&] { return (delivered += drain_wind_inbox(*r, *rt_)) > 0; }));
  // A receiver of the abandoned first attempt would still decode every packet on the same key:
  // give a second copy (and its undeliverable forward) time to show up.
  std::this_thread::sleep_for(300ms);
  delivered += drain_wind_inbox(*r, *rt_);
  EXPECT_EQ(delivered, 1u);
  EXPECT_EQ(lines_with("Failed to forward coordinator packet").size(), 0u);

  // A hook that keeps the torpedo sender can shut the ship down later with one signal.
  EXPECT_FALSE(r->shutdown().is_cancelled());
  ASSERT_EQ(kept.try_send(client::Signal{}), nk::async::TrySend::sent);
  ASSERT_TRUE(wait_for_line("Torpedo received \u2014 shutting down"));
  EXPECT_TRUE(r->shutdown().is_cancelled());
}

TEST_F(ShipTest, SilenceAfterTheWelcomeEndsTheLinkOnceHeartbeating) {
  struct Case {
    std::string name;
    std::chrono::milliseconds heartbeat_after;
    double min_s, max_s;  // when the "never answered" line comes, from the start's return
  };
  const Case cases[] = {
      {.name = "heartbeating from the start", .heartbeat_after = 0ms, .min_s = 2.3, .max_s = 4.0},
      // Silence adds up meanwhile; the comparison happens at the first tick after the loop starts.
      {.name = "heartbeat loop started late", .heartbeat_after = 3500ms, .min_s = 3.5, .max_s = 4.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    port_ = testing::free_port();
    FakeCoordinator coord(port_, {});
    auto started = start(ShipKind::Rat("r"), options());
    ASSERT_TRUE(started.ok()) << started.error().message;
    const auto t0 = Clock::now();
    auto ship = std::make_shared<NetworkShipImpl>(std::move(started).value());
    if (c.heartbeat_after.count() > 0) {
      EXPECT_FALSE(wait_for_line("never answered", c.heartbeat_after));
    }
    auto beats = NetworkShipImpl::spawn_heartbeat(ship);
    auto seen = wait_for_line("never answered", 6s);
    ASSERT_TRUE(seen);
    EXPECT_GE(seconds_between(t0, *seen), c.min_s);
    EXPECT_LE(seconds_between(t0, *seen), c.max_s);
    EXPECT_EQ(
        lines_with("never answered"),
        (std::vector<Line>{{Level::Warn, "nk_sea::client",
                            "Coordinator never answered Rat(\"r\") within 2.8s \u2014 treating as unreachable"}}));
    // Never: the supervisor shuts the ship down; the heartbeat loop follows the token.
    ASSERT_TRUE(wait_for_line("does not reconnect"));
    EXPECT_EQ(lines_with("does not reconnect").at(0),
              (Line{Level::Info, "nk_sea::ship",
                    "Rat(\"r\") lost the coordinator and does not reconnect \u2014 shutting down"}));
    EXPECT_TRUE(ship->shutdown().is_cancelled());
    EXPECT_TRUE(eventually([&] { return beats.is_finished(); }));
    EXPECT_EQ(ship->connection().generation(), 0u);
    EXPECT_TRUE(ship->connection().is_connected());
  }
}

TEST_F(ShipTest, ARegistrationLimitMeantAsNeverDoesNotEndTheLinkEarly) {
  // disconnect + registration limit beyond what a nanosecond count holds.
  FakeCoordinator coord(port_, {});
  auto started = start(
      ShipKind::Rat("r"),
      options(ReconnectPolicy::never(), Timing{.heartbeat_interval_ms = 400,
                                               .heartbeat_suppress_ms = 200,
                                               .disconnect_timeout_ms = 800,
                                               .registration_timeout_ms = std::numeric_limits<std::uint64_t>::max(),
                                               .peer_dead_threshold = 3}));
  ASSERT_TRUE(started.ok()) << started.error().message;
  auto ship = std::make_shared<NetworkShipImpl>(std::move(started).value());
  auto beats = NetworkShipImpl::spawn_heartbeat(ship);
  EXPECT_FALSE(wait_for_line("never answered", 1500ms));
  EXPECT_FALSE(ship->shutdown().is_cancelled());
  ship->shutdown().cancel();
}

TEST_F(ShipTest, ACoordinatorThatFallsSilentAfterProvingTheLinkTimesOut) {
  struct Case {
    std::string name;
    bool kill;  // close its session, or only stop sending
  };
  for (const auto& c : {Case{.name = "killed", .kill = true}, Case{.name = "silent", .kill = false}}) {
    SCOPED_TRACE(c.name);
    log_.clear();
    port_ = testing::free_port();
    FakeCoordinator coord(port_, {.alive_every = 300ms});
    auto started = start(ShipKind::Wind("w"), options());
    ASSERT_TRUE(started.ok()) << started.error().message;
    auto ship = std::make_shared<NetworkShipImpl>(std::move(started).value());
    auto beats = NetworkShipImpl::spawn_heartbeat(ship);
    ASSERT_TRUE(eventually([&] { return ship->connection().is_link_proven(); }));
    // Packets every 300 ms keep the 800 ms link.
    EXPECT_FALSE(wait_for_line("heartbeat timeout", 1500ms));
    const auto t0 = Clock::now();
    if (c.kill)
      coord.kill();
    else
      coord.go_silent();
    auto seen = wait_for_line("heartbeat timeout", 5s);
    ASSERT_TRUE(seen);
    EXPECT_GE(seconds_between(t0, *seen), 0.45);  // the last CoordinatorAlive may be 300 ms old
    EXPECT_LE(seconds_between(t0, *seen), 1.6);
    EXPECT_EQ(lines_with("heartbeat timeout").at(0),
              (Line{Level::Warn, "nk_sea::client",
                    "Coordinator heartbeat timeout for Wind(\"w\") \u2014 coordinator unreachable"}));
    ASSERT_TRUE(eventually([&] { return ship->shutdown().is_cancelled(); }));
    EXPECT_TRUE(eventually([&] { return beats.is_finished(); }));
  }
}

TEST_F(ShipTest, BackoffReregistersWithDoublingDelays) {
  FakeCoordinator coord(port_, {.alive_every = 100ms});
  nk::async::JoinHandle<void> beats;
  auto ship = start_reconnecting(beats);
  ASSERT_TRUE(ship);
  ASSERT_TRUE(eventually([&] { return ship->connection().is_link_proven(); }));
  auto generations = ship->connection().subscribe();

  coord.go_silent();
  ASSERT_TRUE(wait_for_line("lost the coordinator \u2014 reconnecting"));
  EXPECT_FALSE(ship->connection().is_connected());
  const std::size_t joins_before = coord.joins().size();
  ASSERT_TRUE(eventually([&] { return coord.joins().size() >= joins_before + 4; }, 10s));
  auto joins = coord.joins();
  std::vector<double> gaps;
  for (std::size_t i = joins_before + 1; i < joins_before + 4; ++i)
    gaps.push_back(seconds_between(joins[i - 1].at, joins[i].at));
  // Each gap is the 400 ms attempt limit plus the next delay: 200, then 400 (capped) and 400.
  const double expected[] = {0.6, 0.8, 0.8};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_GE(gaps[i], expected[i] - 0.1) << "gap " << i;
    EXPECT_LE(gaps[i], expected[i] + 0.3) << "gap " << i;
  }
  EXPECT_GE(lines_with("reconnect attempt timed out").size(), 3u);
  EXPECT_EQ(ship->connection().generation(), 0u);

  coord.resume();
  ASSERT_TRUE(wait_for_line("reconnected to the coordinator (generation 1)"));
  EXPECT_TRUE(ship->connection().is_connected());
  auto g = rt_->block_on(nk::async::timeout(2s, generations.recv()));
  ASSERT_TRUE(g.ok());
  ASSERT_TRUE(g->has_value());
  EXPECT_EQ(**g, 1u);
  EXPECT_TRUE(eventually([&] { return ship->connection().is_link_proven(); }));
  EXPECT_FALSE(ship->shutdown().is_cancelled());
  ship->shutdown().cancel();
}

// A reconnect attempt waits for the coordinator's Welcome; a catch that starts meanwhile takes the
// Client lock only to copy a handle, and returns what is stored at once, not when the attempt ends.
TEST_F(ShipTest, ACatchDuringAReconnectAttemptIsNotHeldUpByIt) {
  FakeCoordinator coord(port_, {.alive_every = 100ms});
  auto started =
      start(ShipKind::Rat("r"), options(ReconnectPolicy::backoff(100, 400), Timing{.heartbeat_interval_ms = 100,
                                                                                   .heartbeat_suppress_ms = 50,
                                                                                   .disconnect_timeout_ms = 300,
                                                                                   .registration_timeout_ms = 8000,
                                                                                   .peer_dead_threshold = 3}));
  ASSERT_TRUE(started.ok()) << started.error().message;
  auto ship = std::make_shared<NetworkShipImpl>(std::move(started).value());
  auto beats = NetworkShipImpl::spawn_heartbeat(ship);
  ASSERT_TRUE(eventually([&] { return ship->connection().is_link_proven(); }));
  const net::NetArray<double> sent{.cols = 2, .data = {1, 2, 3, 4}, .rows = 2};
  {
    client::ReceivedSample sample{nk_archive::AlignedBuffer::copy_of(nk_archive::to_bytes(sent)->bytes()),
                                  VariableType::F64, "v"};
    sample.shape = client::stored_shape(sample.bytes, sample.element_type).value();
    auto guard = testing::ShipProbe::state(*ship).client->try_lock();
    ASSERT_TRUE(guard);
    (*guard)->received_data()->write()->by_id[5].push_back(std::move(sample));
  }

  coord.go_silent();
  ASSERT_TRUE(wait_for_line("lost the coordinator \u2014 reconnecting"));
  const std::size_t joins_before = coord.joins().size();
  ASSERT_TRUE(eventually([&] { return coord.joins().size() > joins_before; }));  // the attempt is in its join loop
  auto caught = rt_->block_on(nk::async::timeout(3s, ship->catch_<double>(5)));
  ASSERT_TRUE(caught.ok()) << "the catch waited for the reconnect attempt";
  ASSERT_TRUE(caught->ok()) << caught->error().message;
  ASSERT_EQ((*caught)->size(), 1u);
  EXPECT_TRUE((*caught)->front() == sent);
  EXPECT_TRUE(lines_with("reconnect attempt timed out").empty());

  coord.resume();
  EXPECT_TRUE(wait_for_line("reconnected to the coordinator (generation 1)", 5s));
  ship->shutdown().cancel();
  EXPECT_TRUE(eventually([&] { return beats.is_finished(); }));
}

TEST_F(ShipTest, AReconnectedShipStillActsOnWhatTheCoordinatorSends) {
  FakeCoordinator coord(port_, {.alive_every = 100ms});
  nk::async::JoinHandle<void> beats;
  auto ship = start_reconnecting(beats);
  ASSERT_TRUE(ship);
  ASSERT_TRUE(eventually([&] { return ship->connection().is_link_proven(); }));

  NetworkShipAddress peer;
  peer.kind = ShipKind::Rat("peer");
  peer.node_mode = net::Qos{.reliability = net::Reliability::Reliable};
  auto monitored = [&] { return testing::ShipProbe::state(*ship).peer_monitors->read()->size(); };
  auto cached = [&](const std::string& variable) {
    return testing::ShipProbe::state(*ship).action_cache->read()->contains(variable);
  };
  coord.send("r", net::Packet::of(net::PacketKind::RatAction{
                      .variable = "v", .action = Action::Shoot{{peer}, 7}, .locked = false}));
  ASSERT_TRUE(eventually([&] { return monitored() == 1; }));

  coord.go_silent();
  ASSERT_TRUE(wait_for_line("lost the coordinator \u2014 reconnecting"));
  // The first reconnect attempt closes the lost link's packets, which stops its monitors.
  ASSERT_TRUE(eventually([&] { return monitored() == 0; }));
  coord.resume();
  ASSERT_TRUE(wait_for_line("reconnected to the coordinator (generation 1)"));

  // The route partner is monitored again, over the new link.
  EXPECT_TRUE(eventually([&] { return monitored() == 1; }));
  // A routing answer the coordinator pushes is cached.
  coord.send("r",
             net::Packet::of(net::PacketKind::RatAction{.variable = "w", .action = Action::Sail{}, .locked = false}));
  EXPECT_TRUE(eventually([&] { return cached("w"); }));
  // A torpedo shuts the ship down.
  coord.send("r", net::Packet::of(net::PacketKind::Torpedo{{"r"}}));
  EXPECT_TRUE(eventually([&] { return ship->shutdown().is_cancelled(); }));
  EXPECT_TRUE(eventually([&] { return monitored() == 0; }));
  ship->shutdown().cancel();
  EXPECT_TRUE(eventually([&] { return beats.is_finished(); }));
}

TEST_F(ShipTest, HeartbeatsAreOneZeroByteAtTheIntervalAndSuppressedWhenRecent) {
  FakeCoordinator coord(port_, {.alive_every = 300ms});
  auto started = start(ShipKind::Rat("r"), options());
  ASSERT_TRUE(started.ok()) << started.error().message;
  auto ship = std::make_shared<NetworkShipImpl>(std::move(started).value());

  // A beat right after another is suppressed (200 ms); the first is not, since the start sets
  // the last activity 2000 ms back.
  ASSERT_TRUE(rt_->block_on(ship->send_heartbeat()).ok());
  ASSERT_TRUE(rt_->block_on(ship->send_heartbeat()).ok());
  std::this_thread::sleep_for(300ms);  // lets a wrongly sent second beat arrive
  EXPECT_EQ(coord.heartbeats().size(), 1u);

  auto beats = NetworkShipImpl::spawn_heartbeat(ship);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(2100ms);  // the observation window
  auto hb = coord.heartbeats();
  ASSERT_GE(hb.size(), 4u);
  std::size_t in_window = 0;
  for (std::size_t i = 1; i < hb.size(); ++i) {
    EXPECT_EQ(hb[i].payload, std::vector<std::uint8_t>{0x00});
    if (hb[i].at > t0) ++in_window;
    if (i >= 2) EXPECT_GE(seconds_between(hb[i - 1].at, hb[i].at), 0.3);
  }
  // 400 ms apart plus the time each beat takes: four or five in 2.1 s, fewer only on a stalled machine.
  EXPECT_GE(in_window, 3u);
  EXPECT_LE(in_window, 6u);
  ship->shutdown().cancel();
  EXPECT_TRUE(eventually([&] { return beats.is_finished(); }));
}

TEST_F(ShipTest, TorpedoCancelsTheShipAndEndsItsPeerMonitors) {
  FakeCoordinator coord(port_, {.alive_every = 300ms});
  auto started = start(ShipKind::Rat("r"), options());
  ASSERT_TRUE(started.ok()) << started.error().message;
  auto& ship = *started;

  NetworkShipAddress reliable;
  reliable.kind = ShipKind::Rat("peer##");
  reliable.node_mode = net::Qos{.reliability = net::Reliability::Reliable};
  NetworkShipAddress best_effort;
  best_effort.kind = ShipKind::Rat("be");
  best_effort.node_mode = net::Qos{.reliability = net::Reliability::BestEffort};
  coord.send("r", net::Packet::of(net::PacketKind::RatAction{
                      .variable = "v", .action = Action::Shoot{{reliable, best_effort}, 7}, .locked = true}));
  auto monitored = [&] {
    auto monitors = testing::ShipProbe::state(ship).peer_monitors->read();
    std::vector<std::string> names;
    for (const auto& [name, h] : *monitors) names.push_back(name);
    return names;
  };
  ASSERT_TRUE(eventually([&] { return !monitored().empty(); }));
  EXPECT_EQ(monitored(), std::vector<std::string>{"peer"});
  {
    auto cache = testing::ShipProbe::state(ship).action_cache->read();
    ASSERT_TRUE(cache->contains("v"));
    EXPECT_TRUE(cache->at("v").second);
  }

  coord.send("r", net::Packet::of(net::PacketKind::Torpedo{{"other", "r"}}));
  ASSERT_TRUE(wait_for_line("Torpedo received from coordinator"));
  EXPECT_EQ(lines_with("Torpedo received from coordinator").at(0),
            (Line{Level::Info, "nk_sea::ship",
                  "Torpedo received from coordinator for [\"other\", \"r\"] \u2014 shutting down"}));
  EXPECT_TRUE(ship.shutdown().is_cancelled());
  EXPECT_TRUE(eventually([&] { return monitored().empty(); }));
  // The process and the ship's responders keep running.
  std::atomic<bool> answered{false};
  ASSERT_TRUE(
      coord.session().get("nerok/0/heartbeat/r", {}, [&](nk::zenoh::Reply rep) { answered = rep.ok(); }, [] {}).ok());
  EXPECT_TRUE(eventually([&] { return answered.load(); }));
}

TEST_F(ShipTest, TheLastHandleDroppedInsideATaskReleasesTheShipWithoutBlocking) {
  FakeCoordinator coord(port_, {.alive_every = 300ms});
  auto started = start(ShipKind::Rat("r"), options());
  ASSERT_TRUE(started.ok()) << started.error().message;
  auto ship = std::make_shared<NetworkShipImpl>(std::move(started).value());
  auto token = ship->shutdown();
  auto beats = NetworkShipImpl::spawn_heartbeat(std::move(ship));  // the loop holds the only handle
  auto ping = [&] {
    auto answered = std::make_shared<std::atomic<int>>(0);  // 1 answered, 2 ended without a reply
    EXPECT_TRUE(coord.session()
                    .get(
                        "nerok/0/heartbeat/r", {.payload = std::nullopt, .timeout = 2000ms},
                        [answered](nk::zenoh::Reply r) {
                          if (r.ok()) *answered = 1;
                        },
                        [answered] {
                          if (*answered == 0) *answered = 2;
                        })
                    .ok());
    EXPECT_TRUE(eventually([&] { return *answered != 0; }));
    return answered->load();
  };
  ASSERT_EQ(ping(), 1);
  coord.send("r", net::Packet::of(net::PacketKind::Torpedo{{"r"}}));
  ASSERT_TRUE(eventually([&] { return beats.is_finished(); }));
  // The loop let the ship go on a worker: the session closed once its last holder was gone, and
  // the runtime goes on serving other tasks.
  EXPECT_TRUE(eventually([&] { return ping() == 2; }));
  EXPECT_TRUE(token.is_cancelled());
  auto again = rt_->block_on([]() -> nk::async::Task<int> {
    (void)co_await nk::async::spawn([]() -> nk::async::Task<void> { co_await nk::async::sleep(10ms); }).join();
    co_return 1;
  }());
  EXPECT_TRUE(again.ok());
}

TEST_F(ShipTest, RoutesSentRightBehindTheWelcomeReachTheListener) {
  // A coordinator queues routes for a ship as soon as it has joined; they may arrive before the
  // start-up has finished.
  NetworkShipAddress peer;
  peer.kind = ShipKind::Rat("peer");
  const net::Packet route =
      net::Packet::of(net::PacketKind::RatAction{.variable = "v", .action = Action::Shoot{{peer}, 3}, .locked = false});
  FakeCoordinator coord(port_, {.alive_every = 300ms, .after_welcome = {route}});
  auto started = start(ShipKind::Rat("r"), options());
  ASSERT_TRUE(started.ok()) << started.error().message;
  EXPECT_TRUE(eventually([&] { return testing::ShipProbe::state(*started).action_cache->read()->contains("v"); }, 2s));
  EXPECT_TRUE(
      eventually([&] { return testing::ShipProbe::state(*started).peer_monitors->read()->contains("peer"); }, 2s));
  started->shutdown().cancel();
}

TEST_F(ShipTest, APeerThatNeverAnswersIsReportedDeadOnce) {
  FakeCoordinator coord(port_, {.alive_every = 300ms});
  auto started = start(ShipKind::Rat("r"), options());
  ASSERT_TRUE(started.ok()) << started.error().message;
  NetworkShipAddress ghost;
  ghost.kind = ShipKind::Rat("ghost");
  coord.send("r", net::Packet::of(net::PacketKind::RatAction{.variable = "v", .action = Action::Catch{ghost, 1}}));
  ASSERT_TRUE(wait_for_line("declared dead", 10s));
  EXPECT_EQ(lines_with("declared dead").at(0),
            (Line{Level::Warn, "nk_sea::ship", "Peer ghost declared dead after 3 consecutive ping failures"}));
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : coord.decoded(coord.packets()))
      if (p.kind == net::PacketKind(net::PacketKind::PeerDead{"ghost"})) return true;
    return false;
  }));
  std::this_thread::sleep_for(1500ms);  // a second report would have come by now
  std::size_t reports = 0;
  for (const auto& p : coord.decoded(coord.packets())) reports += p.kind.is<net::PacketKind::PeerDead>();
  EXPECT_EQ(reports, 1u);
  started->shutdown().cancel();
}

}  // namespace
}  // namespace nk_sea::ship

namespace nk_sea::ship {
namespace {

// The configurations rat and ros1_relay really run with: a coordinator-role session listening on
// every interface and ships with the default configuration (multicast scouting) or a peer
// configuration towards NEROK_COORD_ADDR. Only inside a private network namespace.
TEST(ShipNamespace, ShipsRegisterWithANetworkCoordinatorInBothConfigurations) {
  if (!nk_testing::in_private_network()) return;
  testing::log_capture();
  constexpr bool kCoordinatorRole = true;
  auto session = network::open_zenoh_session(kCoordinatorRole);
  ASSERT_TRUE(session.ok()) << session.error().message;
  FakeCoordinator coord(std::move(session).value(), {.alive_every = 300ms});
  auto rt = testing::runtime();

  struct Case {
    ShipKind kind;
    std::optional<std::string> coord_addr;
  };
  const Case cases[] = {
      {.kind = ShipKind::Rat("rat_default"), .coord_addr = std::nullopt},
      {.kind = ShipKind::Wind("wind_peer"), .coord_addr = "tcp/127.0.0.1:7447"},
  };
  std::vector<std::shared_ptr<NetworkShipImpl>> ships;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind.name);
    if (c.coord_addr)
      ::setenv("NEROK_COORD_ADDR", c.coord_addr->c_str(), 1);
    else
      ::unsetenv("NEROK_COORD_ADDR");
    auto started = rt->block_on(NetworkShipImpl::init(
        c.kind, NodeOptions{ReconnectPolicy::never(), program_timing(), false}, net::Qos{}, false));
    ASSERT_TRUE(started.ok()) << started.error().message;
    ships.push_back(std::make_shared<NetworkShipImpl>(std::move(started).value()));
    auto beats = NetworkShipImpl::spawn_heartbeat(ships.back());
    EXPECT_TRUE(eventually([&] { return ships.back()->connection().is_link_proven(); }));
    EXPECT_TRUE(eventually([&] {
      for (const auto& h : coord.heartbeats())
        if (h.key == "nerok/0/heartbeat/clients/" + c.kind.name + "/coord") return true;
      return false;
    }));
    std::atomic<bool> answered{false};
    ASSERT_TRUE(coord.session()
                    .get(
                        "nerok/0/heartbeat/" + c.kind.name, {}, [&](nk::zenoh::Reply r) { answered = r.ok(); }, [] {})
                    .ok());
    EXPECT_TRUE(eventually([&] { return answered.load(); }));
  }
  // Both stay registered side by side: no heartbeat timeout while the coordinator keeps talking.
  std::this_thread::sleep_for(1500ms);  // several disconnect limits of 800 ms
  for (const auto& s : ships) {
    EXPECT_FALSE(s->shutdown().is_cancelled());
    s->shutdown().cancel();
  }
  ::unsetenv("NEROK_COORD_ADDR");
}

}  // namespace
}  // namespace nk_sea::ship

namespace nk_sea::ship {
namespace {

// A ship in its own process, as rat and ros1_relay start one: args kind ("rat" or "wind") and name.
// Prints "REGISTERED" once started and "SHUTDOWN" when its ship has been shut down.
NK_TESTING_CHILD_ENTRY(ship) {
  nk_sea::init_logging();  // the ship's lines on stderr, filtered by NK_LOG
  auto rt = nk::async::Runtime::create(2).value();
  const ShipKind kind = args.at(0) == "rat" ? ShipKind::Rat(args.at(1)) : ShipKind::Wind(args.at(1));
  auto ship = testing::start_registered_ship(*rt, kind, /*bypass_action_cache=*/false);
  if (!ship) return 1;
  (void)rt->block_on(ship->shutdown().cancelled());
  std::printf("SHUTDOWN\n");
  std::fflush(stdout);
  std::_Exit(0);  // the process ends here, its ship's tasks with it
}

#ifdef NK_COORDINATOR_PROGRAM
// One line into the coordinator program's control pipe (opening it waits for the program's reader).
void control(const std::string& fifo, const std::string& line) { std::ofstream(fifo) << line << '\n'; }

// The coordinator program with its network router on tcp/0.0.0.0:7447 and a Rat and a Wind ship
// process for each ship configuration: default (multicast scouting) and NEROK_COORD_ADDR peer.
TEST(ShipNamespace, ShipProcessesRegisterThroughTheCoordinatorProgram) {
  if (!nk_testing::in_private_network()) return;
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("nk_sea_ships_netns_{}", ::getpid());
  std::filesystem::create_directories(dir);
  const std::string fifo = (dir / "control").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  nk_testing::Child coordinator({NK_COORDINATOR_PROGRAM, "--control", fifo});
  ASSERT_TRUE(coordinator.expect_line("ready default domain 0", 30s));

  struct Case {
    std::string name;
    nk_testing::ChildOptions env;
  };
  const Case cases[] = {
      {.name = "default", .env = {.unset_env = {"NEROK_COORD_ADDR"}}},
      {.name = "peer", .env = {.set_env = {{"NEROK_COORD_ADDR", "tcp/127.0.0.1:7447"}}}},
  };
  std::vector<nk_testing::Child> winds;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rat_name = "rat_" + c.name, wind_name = "wind_" + c.name;
    nk_testing::Child rat = nk_testing::start_self("ship", {"rat", rat_name}, c.env);
    ASSERT_TRUE(rat.expect_line("REGISTERED", 20s));
    EXPECT_TRUE(coordinator.expect_line("registered " + rat_name + " Rat Reliable"));
    nk_testing::Child wind = nk_testing::start_self("ship", {"wind", wind_name}, c.env);
    ASSERT_TRUE(wind.expect_line("REGISTERED", 20s));
    EXPECT_TRUE(coordinator.expect_line("registered " + wind_name + " Wind Reliable"));
    EXPECT_TRUE(coordinator.expect_line("heartbeat " + wind_name));

    // A torpedo for one ship shuts down that one only.
    control(fifo, "torpedo " + rat_name);
    EXPECT_TRUE(rat.expect_line("SHUTDOWN", 10s));
    EXPECT_EQ(rat.wait_exit(10s), 0);
    EXPECT_FALSE(wind.read_line(1000ms)) << "the wind ship shut down as well";
    winds.push_back(std::move(wind));
  }
  // A coordinator that goes silent: both wind ships lose it and, under Never, shut down.
  control(fifo, "silent");
  for (auto& wind : winds) EXPECT_TRUE(wind.expect_line("SHUTDOWN", 10s));
  control(fifo, "quit");
  EXPECT_TRUE(coordinator.expect_line("bye"));
  EXPECT_EQ(coordinator.wait_exit(10s), 0);
  std::filesystem::remove_all(dir);
}
#endif

}  // namespace
}  // namespace nk_sea::ship
