// Two ship processes exchange matrices through the example coordinator program, with the
// system's real configurations, inside a private network namespace.
#include <nk_sea/ship/ship.hpp>
#include <nk_testing/child_entry.hpp>
#include <nk_testing/netns.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ship_pair.hpp"

namespace nk_sea::ship {
namespace {

using namespace std::chrono_literals;

// The exchanged matrices: 16 MiB of 64-bit floats, one variable per send mode.
const std::vector<std::string> kVariables = {"big_reliable", "big_try"};
net::NetArray<double> matrix_of(const std::string& variable) {
  return testing::pattern<double>(2048, 1024, static_cast<int>(variable.size()));
}

// A ship process: args role ("shoot" or "catch") and name. For each variable it asks for its
// route (again until the coordinator can answer, since its partner may register later) and
// shoots or catches; it prints "REGISTERED", then "DONE <variable>" or "FAILED <why> <variable>".
NK_TESTING_CHILD_ENTRY(exchanger) {
  auto rt = nk::async::Runtime::create(1).value();
  auto ship = testing::start_registered_ship(*rt, ShipKind::Rat(args.at(1)), /*bypass_action_cache=*/true);
  if (!ship) return 1;
  const bool shooter = args.at(0) == "shoot";
  for (const auto& variable : kVariables) {
    auto say = [&](const std::string& line) {
      std::printf("%s %s\n", line.c_str(), variable.c_str());
      std::fflush(stdout);
    };
    nk::Result<std::pair<Action, bool>> route = nk::err("not asked");
    for (int i = 0; i < 100; ++i) {
      route = rt->block_on(ship->ask_for_action(variable));
      if (route && !route->first.is<Action::Sail>()) break;
      std::this_thread::sleep_for(200ms);  // the partner has not registered yet
    }
    if (!route) {
      say("FAILED " + route.error().message);
      continue;
    }
    const auto expected = matrix_of(variable);
    if (const auto* shoot = route->first.get_if<Action::Shoot>(); shooter && shoot != nullptr) {
      auto shot = rt->block_on(ship->shoot(shoot->targets, shoot->id, expected, VariableType::F64, variable));
      say(shot ? "DONE" : "FAILED " + shot.error().message);
    } else if (const auto* c = route->first.get_if<Action::Catch>(); !shooter && c != nullptr) {
      auto caught = rt->block_on(ship->catch_<double>(c->id));
      if (!caught) {
        say("FAILED " + caught.error().message);
      } else {
        say(caught->size() == 1 && caught->front() == expected ? "DONE" : "FAILED contents differ");
      }
    } else {
      say("FAILED unexpected route");
    }
  }
  // A try-reliable shoot returns before its send task has sent: give the task its send limit
  // before the process, and the task with it, ends.
  if (shooter) std::this_thread::sleep_for(kTryReliableSendLimit + 1s);
  std::_Exit(0);  // the process ends here, its ship's tasks with it
}

// A ship that shoots 16 MiB at its partner while the partner shoots 16 MiB back, several rounds,
// asking for both routes each round: each ship receives a big query while its own big query
// leaves, and the coordinator answers routing questions while its links are full. Args: own name,
// partner's name. Prints "ROUND <n>" per finished round, or "FAILED <why>".
NK_TESTING_CHILD_ENTRY(crossfire) {
  auto rt = nk::async::Runtime::create(2).value();
  const std::string me = args.at(0), partner = args.at(1);
  auto ship = testing::start_registered_ship(*rt, ShipKind::Rat(me), /*bypass_action_cache=*/true);
  if (!ship) return 1;
  const auto fail = [](const std::string& why) {
    std::printf("FAILED %s\n", why.c_str());
    std::fflush(stdout);
    std::_Exit(1);
  };
  const auto route = [&](const std::string& variable) {
    for (int i = 0; i < 100; ++i) {
      auto r = rt->block_on(ship->ask_for_action(variable));
      if (!r) fail(variable + ": " + r.error().message);
      if (!r->first.is<Action::Sail>()) return r->first;
      std::this_thread::sleep_for(200ms);  // the partner has not registered yet
    }
    fail(variable + ": no route");
    return Action{};
  };
  const auto mine = testing::pattern<double>(2048, 1024, static_cast<int>(me.size()));
  const auto theirs = testing::pattern<double>(2048, 1024, static_cast<int>(partner.size()));
  for (int round = 0; round < 4; ++round) {
    const Action out = route(me + "_out"), in = route(partner + "_out");
    const auto* shoot = out.get_if<Action::Shoot>();
    const auto* c = in.get_if<Action::Catch>();
    if (shoot == nullptr || c == nullptr) fail("unexpected routes");
    // Both directions at once: the shoot from a second host thread.
    nk::Result<void> shot = nk::err("not run");
    std::thread shooter(
        [&] { shot = rt->block_on(ship->shoot(shoot->targets, shoot->id, mine, VariableType::F64, me)); });
    auto caught = rt->block_on(ship->catch_<double>(c->id));
    shooter.join();
    if (!shot) fail("shoot: " + shot.error().message);
    if (!caught) fail("catch: " + caught.error().message);
    if (caught->size() != 1 || caught->front() != theirs) fail("contents differ");
    std::printf("ROUND %d\n", round);
    std::fflush(stdout);
  }
  std::_Exit(0);
}

#ifdef NK_COORDINATOR_PROGRAM
TEST(ShipNamespace, TwoShipProcessesExchangeSixteenMebibytesThroughTheCoordinatorProgram) {
  if (!nk_testing::in_private_network()) return;
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("nk_sea_exchange_netns_{}", ::getpid());
  std::filesystem::create_directories(dir);
  const std::string rules = (dir / "rules").string();
  std::ofstream(rules) << "route big_reliable sender shoot receiver 7\n"
                          "route big_reliable receiver catch sender 7\n"
                          "route big_try sender shoot receiver 8\n"
                          "route big_try receiver catch sender 8\n"
                          "qos big_try receiver TryReliable\n";
  nk_testing::Child coordinator({NK_COORDINATOR_PROGRAM, "--rules", rules});
  ASSERT_TRUE(coordinator.expect_line("ready default domain 0", 30s));

  const nk_testing::ChildOptions env{.unset_env = {"NEROK_COORD_ADDR"}};
  nk_testing::Child receiver = nk_testing::start_self("exchanger", {"catch", "receiver"}, env);
  ASSERT_TRUE(receiver.expect_line("REGISTERED", 20s));
  nk_testing::Child sender = nk_testing::start_self("exchanger", {"shoot", "sender"}, env);
  ASSERT_TRUE(sender.expect_line("REGISTERED", 20s));
  for (const auto& variable : kVariables) {
    SCOPED_TRACE(variable);
    EXPECT_TRUE(sender.expect_line("DONE " + variable, 30s));
    EXPECT_TRUE(receiver.expect_line("DONE " + variable, 30s));
  }
  EXPECT_EQ(sender.wait_exit(10s), 0);
  EXPECT_EQ(receiver.wait_exit(10s), 0);
  std::filesystem::remove_all(dir);
}

TEST(ShipNamespace, TwoShipsShootSixteenMebibytesAtEachOtherAtOnce) {
  if (!nk_testing::in_private_network()) return;
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("nk_sea_crossfire_{}", ::getpid());
  std::filesystem::create_directories(dir);
  const std::string rules = (dir / "rules").string();
  std::ofstream(rules) << "route east_out east shoot west 7\n"
                          "route east_out west catch east 7\n"
                          "route west_out west shoot east 8\n"
                          "route west_out east catch west 8\n";
  nk_testing::Child coordinator({NK_COORDINATOR_PROGRAM, "--rules", rules});
  ASSERT_TRUE(coordinator.expect_line("ready default domain 0", 30s));
  const nk_testing::ChildOptions env{.unset_env = {"NEROK_COORD_ADDR"}};
  nk_testing::Child east = nk_testing::start_self("crossfire", {"east", "west"}, env);
  nk_testing::Child west = nk_testing::start_self("crossfire", {"west", "east"}, env);
  ASSERT_TRUE(east.expect_line("REGISTERED", 20s));
  ASSERT_TRUE(west.expect_line("REGISTERED", 20s));
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string line = fmt::format("ROUND {}", round);
    ASSERT_TRUE(east.expect_line(line, 30s));
    ASSERT_TRUE(west.expect_line(line, 30s));
  }
  EXPECT_EQ(east.wait_exit(10s), 0);
  EXPECT_EQ(west.wait_exit(10s), 0);
  std::filesystem::remove_all(dir);
}
#endif

}  // namespace
}  // namespace nk_sea::ship
