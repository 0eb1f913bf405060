/*
 * Checks get_strategies against a table of rule sets, where each case names a ship, a variable and
 * an optional peer, and lists the exact plan sequence expected. Together the cases pin the
 * ordering: plans mirrored from other entries come first, in entry order, and the ship's own plans
 * follow. A shoot mirrors to a catch from the shooter, and a catch mirrors to a shoot aimed at the
 * catcher alone. Missing rules or a missing variable give one sail, while a variable that never
 * names the ship gives nothing.
 */
#include <nk_sea/strategies.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nk_sea::testing {
namespace {

using nk_net::ActionPlan;
using nk_net::Rules;
using nk_net::VariableHuman;

// Mirrored plans in the expectations keep the route id of the entry they come from, e.g. 7 for
// both sides of both_ends.
ActionPlan shoot(std::vector<std::string> targets, std::uint32_t id) {
  return ActionPlan::Shoot{.targets = std::move(targets), .route_id = id};
}
ActionPlan catch_from(std::string source, std::uint32_t id) {
  return ActionPlan::Catch{.source = std::move(source), .route_id = id};
}
// Expected alone when the rules or the queried variable are absent. Own sails are returned as
// given.
const ActionPlan kSail = ActionPlan::Sail{};

// A shoots to B and C; B's own entry catches from A: the rule written from both ends.
Rules both_ends() {
  Rules r;
  r.variables["pose"] = {{.ship = "A", .plan = shoot({"B", "C"}, 7)}, {.ship = "B", .plan = catch_from("A", 7)}};
  return r;
}

// Puts the entries under "pose", the variable each case queries unless it overrides variable.
Rules of(std::vector<VariableHuman> entries) {
  Rules r;
  r.variables["pose"] = std::move(entries);
  return r;
}

// An absent peer lets entries of any ship be mirrored. Names are matched exactly, so "b" or "B#"
// never stand for "B".
struct Case {
  const char* name;
  Rules rules;
  std::string ship;
  std::string variable = "pose";
  std::optional<std::string> peer = std::nullopt;
  std::vector<ActionPlan> expected;
};

TEST(Strategies, PlansOfOneShipForOneVariable) {
  const std::vector<Case> cases = {
      {.name = "empty rules sail", .rules = {}, .ship = "A", .expected = {kSail}},
      {.name = "unknown variable sails", .rules = both_ends(), .ship = "A", .variable = "speed", .expected = {kSail}},
      {.name = "known variable without the ship gives nothing",
       .rules = of({{.ship = "X", .plan = shoot({"Y"}, 1)}, {.ship = "Z", .plan = catch_from("Y", 2)}}),
       .ship = "W",
       .expected = {}},
      {.name = "receiver: mirrored catch first, then its own",
       .rules = both_ends(),
       .ship = "B",
       .expected = {catch_from("A", 7), catch_from("A", 7)}},
      {.name = "sender: mirrored shoot to the catcher alone, then its own",
       .rules = both_ends(),
       .ship = "A",
       .expected = {shoot({"B"}, 7), shoot({"B", "C"}, 7)}},
      {.name = "target named only in a shoot catches",
       .rules = both_ends(),
       .ship = "C",
       .expected = {catch_from("A", 7)}},
      {.name = "peer restricts mirroring to that ship's entries",
       .rules = both_ends(),
       .ship = "C",
       .peer = "B",
       .expected = {}},
      {.name = "peer does not restrict own plans",
       .rules = both_ends(),
       .ship = "B",
       .peer = "B",
       .expected = {catch_from("A", 7)}},
      {.name = "listed twice in one shoot, one catch",
       .rules = of({{.ship = "A", .plan = shoot({"B", "B"}, 3)}}),
       .ship = "B",
       .expected = {catch_from("A", 3)}},
      {.name = "own sail is kept, entries without a plan are skipped",
       .rules =
           of({{.ship = "A", .plan = std::nullopt}, {.ship = "A", .plan = kSail}, {.ship = "A", .plan = std::nullopt}}),
       .ship = "A",
       .expected = {kSail}},
      {.name = "a ship shooting to itself also catches from itself",
       .rules = of({{.ship = "A", .plan = shoot({"A"}, 4)}}),
       .ship = "A",
       .expected = {catch_from("A", 4), shoot({"A"}, 4)}},
      {.name = "mirrored plans keep entry order across kinds",
       .rules = of({{.ship = "P", .plan = catch_from("A", 1)},
                    {.ship = "Q", .plan = shoot({"A"}, 2)},
                    {.ship = "R", .plan = catch_from("A", 3)}}),
       .ship = "A",
       .expected = {shoot({"P"}, 1), catch_from("Q", 2), shoot({"R"}, 3)}},
      {.name = "padding and case do not match",
       .rules = of({{.ship = "A", .plan = shoot({"b", "B#"}, 5)}, {.ship = "C", .plan = catch_from("B###", 6)}}),
       .ship = "B",
       .expected = {}},
  };
  for (const Case& c : cases) {
    // The case name is streamed only on failure, so a failing row can be told apart inside the
    // loop.
    EXPECT_EQ(get_strategies(c.rules, c.ship, c.variable, c.peer), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace nk_sea::testing
