/*
 * Table-driven tests of three listener helpers. newly_added_shoot_targets is expected to give the
 * targets a Shoot adds over the previous action, or nullopt when nothing is new. extract_peers is
 * expected to give the names of Reliable partners with trailing '#' removed. watch_torpedo is
 * expected to cancel its token only when a Signal arrives, logging once, and to end quietly when
 * its channel closes.
 */
#include "ship/listener.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sea_fixture.hpp"

namespace nk_sea::ship {
namespace {

// Builds a Rat address. The port defaults to 0, so a non-zero port makes an otherwise equal
// address differ, as the "any field differs" case relies on.
NetworkShipAddress address(std::string name, net::Reliability r, std::uint16_t port = 0) {
  NetworkShipAddress a;
  a.kind = ShipKind::Rat(std::move(name));
  a.node_mode = net::Qos{.reliability = r};
  a.port = port;
  return a;
}

// A and B are both Reliable with port 0 and differ only by name.
const auto A = address("A", net::Reliability::Reliable);
const auto B = address("B", net::Reliability::Reliable);

TEST(Listener, NewlyAddedShootTargets) {
  using Result = std::optional<std::pair<std::uint32_t, std::vector<NetworkShipAddress>>>;
  struct Case {
    std::string name;
    // Empty here stands for "no earlier action", which the "no previous" case uses.
    std::optional<Action> previous;
    Action action;
    Result expected;
  };
  // With the same id (7 and 7), only targets absent from the previous Shoot count: {A} to {A, B}
  // gives {B}. A different id (8 to 7) or an earlier Catch makes every target new. No new target,
  // or an action that is not a Shoot, gives nullopt.
  const Case cases[] = {
      {.name = "added to the same id",
       .previous = Action::Shoot{{A}, 7},
       .action = Action::Shoot{{A, B}, 7},
       .expected = Result{{7, {B}}}},
      {.name = "another id makes all new",
       .previous = Action::Shoot{{A}, 8},
       .action = Action::Shoot{{A, B}, 7},
       .expected = Result{{7, {A, B}}}},
      {.name = "unchanged",
       .previous = Action::Shoot{{A, B}, 7},
       .action = Action::Shoot{{A, B}, 7},
       .expected = std::nullopt},
      {.name = "no previous", .previous = std::nullopt, .action = Action::Shoot{{A}, 1}, .expected = Result{{1, {A}}}},
      {.name = "after a catch",
       .previous = Action::Catch{A, 1},
       .action = Action::Shoot{{A}, 1},
       .expected = Result{{1, {A}}}},
      {.name = "any field differs",
       .previous = Action::Shoot{{A}, 1},
       .action = Action::Shoot{{address("A", net::Reliability::Reliable, 9)}, 1},
       .expected = Result{{1, {address("A", net::Reliability::Reliable, 9)}}}},
      {.name = "not a shoot", .previous = Action::Shoot{{A}, 1}, .action = Action::Sail{}, .expected = std::nullopt},
  };
  // Streaming the case name identifies which row failed.
  for (const auto& c : cases) EXPECT_EQ(newly_added_shoot_targets(c.previous, c.action), c.expected) << c.name;
}

TEST(Listener, ExtractPeersTakesReliablePartnersWithoutPadding) {
  struct Case {
    std::string name;
    Action action;
    std::set<std::string> expected;
  };
  // Only trailing '#' is stripped: "#p##" becomes "#p", and the set merges it with the second
  // target's "#p", leaving one entry. TryReliable and BestEffort partners are left out, and so is
  // a Sail.
  const Case cases[] = {
      {.name = "sail", .action = Action::Sail{}, .expected = {}},
      {.name = "only reliable shoot targets",
       .action = Action::Shoot{{address("r", net::Reliability::Reliable), address("t", net::Reliability::TryReliable),
                                address("b", net::Reliability::BestEffort)},
                               1},
       .expected = {"r"}},
      {.name = "trailing padding goes, leading stays",
       .action =
           Action::Shoot{{address("#p##", net::Reliability::Reliable), address("#p", net::Reliability::Reliable)}, 1},
       .expected = {"#p"}},
      {.name = "reliable catch source",
       .action = Action::Catch{address("s###", net::Reliability::Reliable), 1},
       .expected = {"s"}},
      {.name = "best-effort catch source",
       .action = Action::Catch{address("s", net::Reliability::BestEffort), 1},
       .expected = {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_peers(c.action), c.expected) << c.name;
}

TEST(Listener, TorpedoWatcherCancelsOnASignalOnly) {
  // Drops lines captured before this test so the counts below see only the watcher's output.
  testing::log_capture().take();
  auto rt = nk::async::Runtime::create(1).value();
  for (bool signal : {true, false}) {
    // A new channel and token each round, so the signal round cannot affect the close round.
    auto [tx, rx] = nk::async::channel<client::Signal>(1);
    nk::async::CancellationToken token;
    auto watcher = rt->spawn(watch_torpedo(std::move(rx), token));
    if (signal) {
      ASSERT_EQ(tx.try_send(client::Signal{}), nk::async::TrySend::sent);
    } else {
      // Assigning an empty sender drops the only sender and closes the channel, which must end the
      // watcher without cancelling.
      tx = {};
    }
    ASSERT_TRUE(testing::eventually([&] { return watcher.is_finished(); }));
    EXPECT_EQ(token.is_cancelled(), signal);
    const auto lines = testing::log_capture().take();
    // One Info line when a Signal arrives, none when the channel merely closed.
    EXPECT_EQ(lines.size(), signal ? 1u : 0u);
    if (signal)
      EXPECT_EQ(lines[0],
                (testing::Line{nk::log::Level::Info, "nk_sea::ship", "Torpedo received \u2014 shutting down"}));
  }
}

}  // namespace
}  // namespace nk_sea::ship
