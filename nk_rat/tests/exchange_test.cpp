// Two C hosts (examples/rat_host) exchange matrices through examples/coordinator, all inside a
// private network namespace with the system's default configurations. Each host prints a checksum
// of its matrix after the exchange: the catcher's must be the shooter's, cut to its own shape.
// Catchers link librat.so, shooters the merged librat.a, so both libraries are complete.
#include <nk_testing/child.hpp>
#include <nk_testing/netns.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace nk_rat::testing {
namespace {

using namespace std::chrono_literals;

// The checksum rat_host prints for a rows x cols matrix of T that holds the top-left block of
// rat_host's starting matrix with `source_rows` rows: element (r, c) is seed + r + source_rows * c.
template <class T>
std::string checksum(std::size_t source_rows, std::size_t rows, std::size_t cols, double seed) {
  double sum = 0;
  for (std::size_t c = 0; c < cols; ++c) {
    for (std::size_t r = 0; r < rows; ++r) {
      sum += static_cast<double>(static_cast<T>(seed + r + source_rows * c)) * (c * rows + r + 1);
    }
  }
  return fmt::format("{:.3f}", sum);
}

std::string checksum(const std::string& type, std::size_t source_rows, std::size_t rows, std::size_t cols,
                     double seed) {
  if (type == "u8") return checksum<std::uint8_t>(source_rows, rows, cols, seed);
  if (type == "i32") return checksum<std::int32_t>(source_rows, rows, cols, seed);
  if (type == "f32") return checksum<float>(source_rows, rows, cols, seed);
  return checksum<double>(source_rows, rows, cols, seed);
}

struct Shape {
  std::size_t rows, cols;
};

struct Exchange {
  std::string name;
  std::string type;
  Shape shot;      // the shooter's matrix
  Shape buffer;    // the catcher's
  int status;      // the catcher's
  bool unchanged;  // the catcher's buffer is left as it was
  // Set for both hosts; values the library warns about and replaces by its defaults.
  std::vector<std::pair<std::string, std::string>> env = {};
};

nk_testing::Child host(const char* program, const std::string& name, const std::string& variable,
                       const std::string& type, std::size_t rows, std::size_t cols, double seed,
                       const std::vector<std::pair<std::string, std::string>>& env) {
  return nk_testing::Child(
      {program, name, "0", variable, type, std::to_string(rows), std::to_string(cols), fmt::format("{}", seed)},
      {.unset_env = {"NEROK_*", "NK_LOG*"}, .set_env = env, .stderr_to = nk_testing::StderrTo::File});
}

// Runs the exchanges of `round` at once, one shooter and one catcher each, through a coordinator of
// their own; variables get data ids from `first_id` on.
void exchange_round(const std::vector<Exchange>& round, std::size_t first_id) {
  const std::string rules = fmt::format("/tmp/rat_exchange_rules_{}", getpid());
  {
    std::ofstream out(rules);
    for (std::size_t i = 0; i < round.size(); ++i) {
      out << fmt::format("route m_{0} shooter_{0} shoot catcher_{0} {1}\n", round[i].name, first_id + i);
      out << fmt::format("route m_{0} catcher_{0} catch shooter_{0} {1}\n", round[i].name, first_id + i);
    }
  }
  // Every host is in the coordinator's ready group: rat_init returns once all have registered, so a
  // catcher's source is known when it asks and a shooter's targets are there to take its data.
  std::vector<std::string> names;
  for (const auto& c : round) {
    names.push_back("shooter_" + c.name);
    names.push_back("catcher_" + c.name);
  }
  nk_testing::Child coordinator({COORDINATOR, "--rules", rules, "--ready", fmt::format("{}", fmt::join(names, ","))},
                                {.unset_env = {"NEROK_*", "NK_LOG*"}});
  ASSERT_TRUE(coordinator.expect_line("ready", 20s));

  constexpr double kShooterSeed = 7, kCatcherSeed = 100;
  std::vector<nk_testing::Child> catchers, shooters;
  for (const auto& c : round) {
    catchers.push_back(
        host(RAT_HOST, "catcher_" + c.name, "m_" + c.name, c.type, c.buffer.rows, c.buffer.cols, kCatcherSeed, c.env));
    shooters.push_back(host(RAT_HOST_STATIC, "shooter_" + c.name, "m_" + c.name, c.type, c.shot.rows, c.shot.cols,
                            kShooterSeed, c.env));
  }
  for (std::size_t i = 0; i < round.size(); ++i) {
    const auto& c = round[i];
    const std::string shot = checksum(c.type, c.shot.rows, c.shot.rows, c.shot.cols, kShooterSeed);
    EXPECT_EQ(shooters[i].expect_line("bacon", 30s), "bacon 0 " + shot) << c.name << ": the shooter keeps its matrix";
    const std::string expected = c.unchanged
                                     ? checksum(c.type, c.buffer.rows, c.buffer.rows, c.buffer.cols, kCatcherSeed)
                                     : checksum(c.type, c.shot.rows, c.buffer.rows, c.buffer.cols, kShooterSeed);
    EXPECT_EQ(catchers[i].expect_line("bacon", 30s), fmt::format("bacon {} {}", c.status, expected)) << c.name;
  }
  for (auto& s : shooters) EXPECT_EQ(s.wait_exit(10s), 0);
  for (std::size_t i = 0; i < round.size(); ++i) EXPECT_EQ(catchers[i].wait_exit(10s), round[i].status ? 1 : 0);
  // The library installs no logger, and a C host has no way to: the ships' start-up lines, the
  // refusals' error lines and the warnings about bad settings all stay unwritten.
  for (std::size_t i = 0; i < round.size(); ++i) {
    EXPECT_EQ(shooters[i].err(), "") << round[i].name << ": a C host sees no log lines";
    EXPECT_EQ(catchers[i].err(), "") << round[i].name << ": a C host sees no log lines";
  }
  std::remove(rules.c_str());
}

TEST(RatExchangeNamespace, TwoHostsShootAndCatch) {
  if (!nk_testing::in_private_network(180s)) return;
  const std::vector<Exchange> cases = {
      {.name = "u8", .type = "u8", .shot = {3, 2}, .buffer = {3, 2}, .status = 0, .unchanged = false},
      {.name = "i32", .type = "i32", .shot = {3, 2}, .buffer = {3, 2}, .status = 0, .unchanged = false},
      {.name = "f32", .type = "f32", .shot = {3, 2}, .buffer = {3, 2}, .status = 0, .unchanged = false},
      {.name = "f64", .type = "f64", .shot = {3, 2}, .buffer = {3, 2}, .status = 0, .unchanged = false},
      {.name = "larger_cut", .type = "f64", .shot = {4, 3}, .buffer = {2, 2}, .status = 0, .unchanged = false},
      {.name = "smaller_refused", .type = "i32", .shot = {1, 3}, .buffer = {2, 3}, .status = -2, .unchanged = true},
      {.name = "no_rows", .type = "u8", .shot = {2, 2}, .buffer = {0, 2}, .status = 0, .unchanged = true},
      // Large enough to be stored in the layer's buffers as it arrived, in fragments: the block is
      // copied straight from there, one column at a time when it is cut.
      {.name = "large", .type = "i32", .shot = {600, 500}, .buffer = {600, 500}, .status = 0, .unchanged = false},
      {.name = "large_cut", .type = "f64", .shot = {700, 300}, .buffer = {517, 211}, .status = 0, .unchanged = false},
      {.name = "large_refused",
       .type = "f32",
       .shot = {300, 300},
       .buffer = {300, 301},
       .status = -2,
       .unchanged = true},
      // A domain id that does not parse is domain 0, and an address that would inject a listener
      // gives the default configuration: both hosts still meet the coordinator.
      {.name = "bad_env",
       .type = "f64",
       .shot = {3, 2},
       .buffer = {3, 2},
       .status = 0,
       .unchanged = false,
       .env = {{"NEROK_DOMAIN_ID", "65536"},
               {"NEROK_COORD_ADDR", R"(tcp/127.0.0.1:1"]},listen:{endpoints:["tcp/0.0.0.0:7448)"}}},
  };

  // A few pairs at a time, each round with a coordinator of its own: two dozen hosts started at once
  // starve each other on a small machine (under the sanitizers above all) past the ships' 800 ms
  // liveness limit.
  constexpr std::size_t kPairsPerRound = 3;
  for (std::size_t first = 0; first < cases.size(); first += kPairsPerRound) {
    const std::vector<Exchange> round(cases.begin() + first,
                                      cases.begin() + std::min(cases.size(), first + kPairsPerRound));
    exchange_round(round, 10 + first);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace nk_rat::testing
