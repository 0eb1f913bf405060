// Pings and the peer monitor that the listener starts for each Reliable route partner.
#include "ship/peer_monitor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ship_pair.hpp"

namespace nk_sea::ship {
namespace {

using namespace std::chrono_literals;
using net::Reliability;
using testing::address;
using testing::Clock;
using testing::eventually;
using testing::FakeCoordinator;

class PeerMonitorTest : public testing::SeaTest {
 protected:
  static std::vector<std::string> dead_reports(const FakeCoordinator& coord) {
    std::vector<std::string> out;
    for (const auto& p : coord.decoded(coord.packets()))
      if (const auto* d = p.kind.get_if<net::PacketKind::PeerDead>()) out.push_back(d->text);
    return out;
  }
};

TEST_F(PeerMonitorTest, APingSucceedsOnlyOnAnOrdinaryReply) {
  FakeCoordinator coord(port_, {});
  auto session = testing::loopback_ship_session(port_)();
  ASSERT_TRUE(session.ok());
  auto shared = std::make_shared<nk::zenoh::Session>(std::move(session).value());
  auto ok_q = coord.session().declare_queryable("nerok/0/heartbeat/ok", [](nk::zenoh::Query q) {
    (void)q.reply(std::span<const std::uint8_t>{});  // any payload, even none, is an answer
  });
  auto err_q = coord.session().declare_queryable(
      "nerok/0/heartbeat/err", [](nk::zenoh::Query q) { (void)q.reply_err(nk::zenoh::as_bytes("busy")); });
  ASSERT_TRUE(ok_q.ok() && err_q.ok());
  std::this_thread::sleep_for(300ms);  // the declarations reach the ship's session
  struct Case {
    std::string peer;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {.peer = "ok", .error = std::nullopt},
      {.peer = "err", .error = "ping_peer: peer replied with error"},
      {.peer = "nobody", .error = "ping_peer: no reply received"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    const auto start = Clock::now();
    auto r = rt_->block_on(ping_peer(shared, "nerok/0/heartbeat/" + c.peer));
    EXPECT_LT(Clock::now() - start, 1s) << "no wait for the layer's query timeout";
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, *c.error);
    } else {
      EXPECT_TRUE(r.ok());
    }
  }
}

TEST_F(PeerMonitorTest, AReliablePartnerThatGoesIsReportedOnceAndIsAliveAgainWhenItAnswers) {
  FakeCoordinator coord(port_, {});
  auto started = start(ShipKind::Rat("r"), options());
  ASSERT_TRUE(started.ok());
  auto ship = std::make_shared<NetworkShipImpl>(std::move(started).value());
  auto answer = [](nk::zenoh::Query q) {
    const std::uint8_t ack = 0;
    (void)q.reply(std::span(&ack, 1));
  };
  auto live = coord.session().declare_queryable("nerok/0/heartbeat/live", answer);
  std::optional<nk::zenoh::Queryable> leaving;
  leaving.emplace(coord.session().declare_queryable("nerok/0/heartbeat/leaving", answer).value());
  ASSERT_TRUE(live.ok());

  // Routes to both partners: one as a Reliable shoot target, one as a Reliable catch source; a
  // TryReliable target is not watched.
  coord.send("r", net::Packet::of(net::PacketKind::RatAction{
                      "v",
                      Action(Action::Shoot{
                          {address("live", Reliability::Reliable), address("casual", Reliability::TryReliable)}, 1}),
                      false}));
  coord.send("r", net::Packet::of(net::PacketKind::RatAction{
                      "w", Action(Action::Catch{address("leaving", Reliability::Reliable), 2}), false}));
  ASSERT_TRUE(eventually([&] { return testing::ShipProbe::state(*ship).peer_monitors->read()->size() == 2; }));
  std::this_thread::sleep_for(2s);  // several good pings of both
  EXPECT_TRUE(dead_reports(coord).empty());

  leaving.reset();
  const auto gone = Clock::now();
  ASSERT_TRUE(eventually([&] { return !dead_reports(coord).empty(); }, 5s));
  // Three pings that fail at once, each after a 400 ms pause (the first pause may have begun).
  EXPECT_GE(Clock::now() - gone, 750ms);
  std::this_thread::sleep_for(1500ms);  // a second report would arrive meanwhile
  EXPECT_EQ(dead_reports(coord), std::vector<std::string>{"leaving"});
  EXPECT_EQ(lines_with("Peer leaving declared dead after 3 consecutive ping failures").size(), 1u);
  EXPECT_TRUE(lines_with("Peer live").empty());
  auto& deaths = *testing::ShipProbe::state(*ship).peer_deaths;
  EXPECT_TRUE(deaths.is_dead("leaving"));

  // It comes back (a new process under its name): the monitor, still pinging, hears it again and
  // lifts the mark; when it goes again it is reported again.
  leaving.emplace(coord.session().declare_queryable("nerok/0/heartbeat/leaving", answer).value());
  ASSERT_TRUE(eventually([&] { return !deaths.is_dead("leaving"); }, 5s)) << "the returned peer stays dead";
  EXPECT_EQ(lines_with("Peer leaving answers again").size(), 1u);
  leaving.reset();
  ASSERT_TRUE(eventually([&] { return dead_reports(coord).size() == 2; }, 5s));
  EXPECT_TRUE(deaths.is_dead("leaving"));
}

}  // namespace
}  // namespace nk_sea::ship
