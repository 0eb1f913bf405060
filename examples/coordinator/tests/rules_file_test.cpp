/*
 * Tests the coordinator's rules parser, the plan merge, and the wind file round trip. parse_rules
 * takes route and qos lines and returns per-variable routes in file order, a set of locked
 * (variable, ship) pairs and QoS overrides, or an error naming the bad line. answer_plan folds
 * several plans into one. The wind test writes, reads back and refuses bad files in a directory
 * scoped to this process.
 */
#include "rules_file.hpp"
#include "wind_file.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>

namespace nk_examples::coordinator {
namespace {

using nk_net::ActionPlan;
using nk_net::VariableHuman;
using nk_sea::net::Durability;
using nk_sea::net::Qos;
using nk_sea::net::Reliability;

// Builds a Shoot plan so expected values can be written inline beside parser output.
ActionPlan shoot(std::vector<std::string> targets, std::uint32_t id) {
  return ActionPlan::Shoot{.targets = std::move(targets), .route_id = id};
}
ActionPlan catch_from(std::string source, std::uint32_t id) {
  return ActionPlan::Catch{.source = std::move(source), .route_id = id};
}

// Leading tabs, doubled spaces and CRLF endings parse alike, and lines starting with '#' are
// skipped. A '#' inside a line, as in ship "#nerok", is kept as a word.
TEST(RulesFile, ParsesRoutesAndOverrides) {
  auto r = parse_rules(
      "# routes of pose\n"
      "route pose rat1 shoot rat2,rat3 7\n"
      "\troute  pose rat2 catch rat1 7\r\n"
      "route pose #nerok sail\n"
      "route pose rat4\n"
      "route pose rat5 sail locked\n"
      "route speed rat1 catch rat2 3 locked\n"
      "route speed rat3 locked\n"
      "\n"
      "qos pose rat3 BestEffort TransientLocal\n"
      "qos pose rat2 TryReliable\n");
  ASSERT_TRUE(r.ok()) << r.error().message;
  // A route with no plan word gives a null plan, which differs from an explicit sail.
  EXPECT_EQ(r->rules.variables.at("pose"),
            (std::vector<VariableHuman>{{.ship = "rat1", .plan = shoot({"rat2", "rat3"}, 7)},
                                        {.ship = "rat2", .plan = catch_from("rat1", 7)},
                                        {.ship = "#nerok", .plan = ActionPlan::Sail{}},
                                        {.ship = "rat4", .plan = std::nullopt},
                                        {.ship = "rat5", .plan = ActionPlan::Sail{}}}));
  EXPECT_EQ(r->rules.variables.at("speed"), (std::vector<VariableHuman>{{.ship = "rat1", .plan = catch_from("rat2", 3)},
                                                                        {.ship = "rat3", .plan = std::nullopt}}));
  // Only routes ending in "locked" appear here; the word is stripped before the plan is read.
  EXPECT_EQ(r->locked,
            (std::set<std::pair<std::string, std::string>>{{"pose", "rat5"}, {"speed", "rat1"}, {"speed", "rat3"}}));
  // A qos line naming only reliability gets Volatile durability.
  EXPECT_EQ(r->overrides,
            (std::vector<QosOverride>{
                {.target = "rat3",
                 .variable = "pose",
                 .qos = Qos{.reliability = Reliability::BestEffort, .durability = Durability::TransientLocal}},
                {.target = "rat2",
                 .variable = "pose",
                 .qos = Qos{.reliability = Reliability::TryReliable, .durability = Durability::Volatile}}}));
}

TEST(RulesFile, RefusesMalformedLinesNamingThem) {
  struct Case {
    const char* text;
    const char* error;
  };
  // 4294967296 is one past the largest 32-bit unsigned value, so it and "-1" are both refused. A
  // plan word left where a route id belongs, or a second "locked", gets the plan syntax message.
  const std::vector<Case> cases = {
      {"route pose", "line 1: expected 'route VARIABLE SHIP [PLAN]' or 'qos VARIABLE TARGET RELIABILITY'"},
      {"\nroute pose a shoot b",
       "line 2: expected 'sail', 'shoot TARGET[,TARGET...] ROUTE_ID' or 'catch SOURCE ROUTE_ID'"},
      {"route pose a shoot , 1", "line 1: a shoot needs at least one target"},
      {"route pose a catch b 4294967296", "line 1: route id '4294967296' is not a 32-bit unsigned number"},
      {"route pose a catch b -1", "line 1: route id '-1' is not a 32-bit unsigned number"},
      {"route pose a sail extra",
       "line 1: expected 'sail', 'shoot TARGET[,TARGET...] ROUTE_ID' or 'catch SOURCE ROUTE_ID'"},
      {"route pose a shoot b locked",
       "line 1: expected 'sail', 'shoot TARGET[,TARGET...] ROUTE_ID' or 'catch SOURCE ROUTE_ID'"},
      {"route pose a sail locked locked",
       "line 1: expected 'sail', 'shoot TARGET[,TARGET...] ROUTE_ID' or 'catch SOURCE ROUTE_ID'"},
      {"qos pose a Sometimes", "line 1: unknown reliability 'Sometimes' (Reliable, TryReliable, BestEffort)"},
      {"qos pose a Reliable Forever", "line 1: unknown durability 'Forever' (Volatile, TransientLocal)"},
      {"shoot a b", "line 1: expected 'route VARIABLE SHIP [PLAN]' or 'qos VARIABLE TARGET RELIABILITY'"},
  };
  for (const Case& c : cases) {
    auto r = parse_rules(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
}

// Traced case: shoots b (7) and b,c (8) around a catch give shoot b,c with id 7. Any shoot beats
// catches, each target appears once in first-seen order, and the first shoot's route id wins.
TEST(RulesFile, AnswerPlanMergesShootsElseFirstCatchElseSail) {
  struct Case {
    const char* name;
    std::vector<ActionPlan> plans;
    ActionPlan expected;
  };
  const std::vector<Case> cases = {
      {.name = "no plan", .plans = {}, .expected = ActionPlan::Sail{}},
      {.name = "sail only", .plans = {ActionPlan::Sail{}}, .expected = ActionPlan::Sail{}},
      {.name = "shoots merged, each target once, first route id",
       .plans = {shoot({"b"}, 7), catch_from("x", 1), shoot({"b", "c"}, 8)},
       .expected = shoot({"b", "c"}, 7)},
      {.name = "first catch",
       .plans = {ActionPlan::Sail{}, catch_from("a", 3), catch_from("b", 4)},
       .expected = catch_from("a", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(answer_plan(c.plans), c.expected) << c.name;
}

// The process id in the directory name keeps parallel runs of this test apart.
TEST(WindFile, SampleRoundTripsAndBadFilesAreRefused) {
  const auto dir = std::filesystem::temp_directory_path() / ("nk_wind_file_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string good = (dir / "sample.wind").string();
  ASSERT_TRUE(write_wind_file(good, sample_wind()).ok());
  auto back = read_wind_file(good);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, sample_wind());
  // sample_wind holds exactly three messages: points, IMU and odometry.
  EXPECT_EQ(back->size(), 3u);

  const std::string bad = (dir / "bad.wind").string();
  // The temporary stream writes its text and closes before the read below.
  std::ofstream(bad, std::ios::binary) << "not an archive";
  auto r = read_wind_file(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message.starts_with("Wind file '" + bad + "' is not an archived Wind packet: "))
      << r.error().message;
  EXPECT_FALSE(read_wind_file((dir / "missing.wind").string()).ok());
  const std::string empty = (dir / "empty.wind").string();
  // Leaves a zero-byte file, which cannot decode as a packet.
  std::ofstream(empty, std::ios::binary).flush();
  EXPECT_FALSE(read_wind_file(empty).ok());
  // file_size fails on a directory, so the read stops before any decoding with the plain "Cannot
  // read" message.
  auto directory = read_wind_file(dir.string());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message, "Cannot read wind file '" + dir.string() + "'");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nk_examples::coordinator
