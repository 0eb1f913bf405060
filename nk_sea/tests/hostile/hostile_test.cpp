// A rogue peer (rogue_peer.py beside this file, on the Python wheel) throws random and damaged
// bytes at every key two ships serve or listen on (data queries, best-effort data puts, the
// coordinator-to-ship key, pings) while the ships exchange through the example coordinator program,
// all inside a private network namespace. Each refusal must show in the ship's log, the exchange
// must go on correctly during and after the attack, and nothing malformed may be stored.
#include <nk_archive/archive.hpp>
#include <nk_sea/logging.hpp>
#include <nk_sea/net/data_payload.hpp>
#include <nk_sea/net/packet.hpp>
#include <nk_sea/ship/ship.hpp>
#include <nk_testing/child.hpp>
#include <nk_testing/child_entry.hpp>
#include <nk_testing/netns.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../ship/ship_pair.hpp"

#ifndef NK_VENV_PYTHON
#error "NK_VENV_PYTHON must name the Python interpreter of the virtual environment"
#endif
#ifndef NK_HOSTILE_DIR
#error "NK_HOSTILE_DIR must name the folder of rogue_peer.py"
#endif

namespace nk_sea::ship {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Variable {
  std::string name;
  std::uint32_t id;
};
// One variable per send mode that acknowledges; the rules below route both from sender to receiver.
const std::vector<Variable> kVariables = {{"honest_reliable", 7}, {"honest_try", 8}};
constexpr std::uint32_t kRogueId = 0x0BAD0001;  // the rogue's own data id, which no route uses
constexpr std::size_t kRows = 64, kCols = 32;
// Each case is sent this often to each ship. Under a sanitizer on a small machine, three passes
// starve the honest ships past their send limits: a try-reliable round then fails or lands twice,
// which is that mode's known limit under overload, not what this test is about.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define NK_HOSTILE_UNDER_SANITIZER 1
#endif
#endif
#ifdef NK_HOSTILE_UNDER_SANITIZER
constexpr int kRoguePasses = 1;
#else
constexpr int kRoguePasses = 3;
#endif

// Round r of a variable: element i holds r * 1e6 + i + id, so every element tells the round.
net::NetArray<double> round_matrix(const Variable& v, int round) {
  net::NetArray<double> m;
  m.rows = kRows;
  m.cols = kCols;
  m.data.resize(kRows * kCols);
  for (std::size_t i = 0; i < m.data.size(); ++i) m.data[i] = round * 1e6 + static_cast<double>(i) + v.id;
  return m;
}
// The shooter's last word: a 1 x 1 matrix holding minus the number of rounds it shot.
net::NetArray<double> end_matrix(int rounds) { return net::NetArray<double>{1, {-static_cast<double>(rounds)}, 1}; }

// The round a caught matrix is exactly, if any.
std::optional<int> round_of(const Variable& v, const net::NetArray<double>& m) {
  if (m.rows != kRows || m.cols != kCols || m.data.size() != kRows * kCols) return std::nullopt;
  const int round = static_cast<int>((m.data[0] - v.id) / 1e6);
  if (round < 1 || !(m == round_matrix(v, round))) return std::nullopt;
  return round;
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// What stays in the ship's received-data map: "STORED id n" per data id, or "MALFORMED id why"
// when a sample does not decode as the element type it was stored with.
void report_stored(nk::async::Runtime& rt, NetworkShipImpl& ship) {
  std::vector<std::uint32_t> ids;
  (void)rt.block_on([&]() -> nk::async::Task<void> {
    auto guard = co_await testing::ShipProbe::state(ship).client->lock();
    auto store = guard->received_data()->read();
    for (const auto& [id, samples] : store->by_id)
      if (!samples.empty()) ids.push_back(id);
  }());
  for (auto id : ids) {
    auto taken = rt.block_on(ship.catch_dyn(id));
    say(taken ? fmt::format("STORED {} {}", id, taken->size()) : fmt::format("MALFORMED {} {}", id, taken.error()));
  }
}

// An honest ship: args role ("shoot" or "catch"), name, work folder. The shooter shoots round after
// round of every variable ("ROUND r") until the file "stop" appears in the folder, then its end
// matrix ("SHOT n"). The catcher takes every variable until it has the end matrix and every round
// before it, each exactly once ("CAUGHT variable n"). Both then report what stays stored and print
// "END"; any fault prints "FAILED why".
NK_TESTING_CHILD_ENTRY(honest_ship) {
  nk_sea::init_logging();
  auto rt = nk::async::Runtime::create(1).value();
  auto ship = testing::start_registered_ship(*rt, ShipKind::Rat(args.at(1)), /*bypass_action_cache=*/true);
  if (!ship) return 1;
  const bool shooter = args.at(0) == "shoot";
  const fs::path stop = fs::path(args.at(2)) / "stop";
  auto route = [&](const Variable& v) -> nk::Result<Action> {
    nk::Result<std::pair<Action, bool>> r = nk::err("not asked");
    for (int i = 0; i < 100; ++i) {  // the partner may register later
      r = rt->block_on(ship->ask_for_action(v.name));
      if (r && !r->first.is<Action::Sail>()) break;
      std::this_thread::sleep_for(100ms);
    }
    if (!r) return std::move(r).error();
    return r->first;
  };
  auto fail = [](const std::string& why) {
    say("FAILED " + why);
    std::_Exit(1);
  };

  if (shooter) {
    int round = 0;
    auto shoot_all = [&](auto matrix_of) {
      for (const auto& v : kVariables) {
        auto action = route(v);  // asked again every time: the coordinator link is under attack too
        const auto* shoot = action ? action->get_if<Action::Shoot>() : nullptr;
        if (shoot == nullptr) fail("no shoot route for " + v.name);
        auto shot = rt->block_on(ship->shoot(shoot->targets, shoot->id, matrix_of(v), VariableType::F64, v.name));
        if (!shot) fail(fmt::format("shoot {}: {}", v.name, shot.error()));
      }
    };
    while (!fs::exists(stop)) {
      ++round;
      shoot_all([&](const Variable& v) { return round_matrix(v, round); });
      say(fmt::format("ROUND {}", round));
      std::this_thread::sleep_for(20ms);
    }
    shoot_all([&](const Variable&) { return end_matrix(round); });
    say(fmt::format("SHOT {}", round));
    std::this_thread::sleep_for(kTryReliableSendLimit);  // the try-reliable send tasks finish
  } else {
    for (const auto& v : kVariables) {
      auto action = route(v);
      const auto* c = action ? action->get_if<Action::Catch>() : nullptr;
      if (c == nullptr || c->id != v.id) fail("no catch route for " + v.name);
    }
    // The variables are caught in turn, so neither piles up beyond what a ship stores of a data id
    // while the other is caught.
    struct Progress {
      std::set<int> rounds;
      std::optional<int> last;
      bool done() const { return last && static_cast<int>(rounds.size()) >= *last; }
    };
    std::vector<Progress> progress(kVariables.size());
    auto all_done = [&] {
      return std::all_of(progress.begin(), progress.end(), [](const auto& p) { return p.done(); });
    };
    while (!all_done()) {
      for (std::size_t i = 0; i < kVariables.size(); ++i) {
        const auto& v = kVariables[i];
        auto& p = progress[i];
        if (p.done()) continue;
        auto caught = rt->block_on(ship->catch_<double>(v.id));
        if (!caught) fail(fmt::format("catch {}: {}", v.name, caught.error()));
        for (const auto& m : *caught) {
          if (m.rows == 1 && m.cols == 1 && m.data.size() == 1 && m.data[0] <= 0) {
            p.last = static_cast<int>(-m.data[0]);
          } else if (auto r = round_of(v, m); !r || !p.rounds.insert(*r).second) {
            fail(fmt::format("{}: a matrix that is no round, or a round twice", v.name));
          }
        }
        if (!p.done()) continue;
        if (!p.rounds.empty() && (*p.rounds.begin() != 1 || *p.rounds.rbegin() != *p.last))
          fail(fmt::format("{}: rounds {}..{} of {}", v.name, *p.rounds.begin(), *p.rounds.rbegin(), *p.last));
        say(fmt::format("CAUGHT {} {}", v.name, *p.last));
      }
    }
  }
  report_stored(*rt, *ship);
  say("END");
  std::_Exit(0);  // the process ends here, its ship's tasks with it
}

// Real archives of the honest path, for the rogue to damage.
void write_samples(const fs::path& dir) {
  auto write = [&](const char* name, std::span<const std::uint8_t> bytes) {
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  const auto archive = nk_archive::to_bytes(testing::pattern<double>(4, 3, 5)).value();
  write("payload.bin", net::build_data_payload(kVariables[0].id, static_cast<std::uint8_t>(VariableType::F64),
                                               kVariables[0].name, archive.bytes()));
  write("torpedo.bin", net::encode_packet(net::Packet::of(net::PacketKind::Torpedo{{"receiver"}}))->bytes());
  const Action shoot = Action::Shoot{{testing::address("receiver", net::Reliability::Reliable)}, kVariables[0].id};
  write("rat_action.bin",
        net::encode_packet(net::Packet::of(net::PacketKind::RatAction{kVariables[0].name, shoot, false}))->bytes());
}

// One line of rogue_peer.py: the event, then name=value fields.
std::map<std::string, std::string> fields_of(const std::string& line) {
  std::map<std::string, std::string> out;
  std::istringstream in(line);
  std::string part;
  in >> out["event"];
  while (in >> part)
    if (auto eq = part.find('='); eq != std::string::npos) out[part.substr(0, eq)] = part.substr(eq + 1);
  return out;
}

std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Reads the shooter's "ROUND r" lines until round `at_least`, waiting up to `limit` for each;
// false when a line does not come.
bool rounds_reach(nk_testing::Child& shooter, int at_least, int& round, std::chrono::milliseconds limit) {
  while (round < at_least) {
    auto line = shooter.read_line(limit);
    if (!line) return false;
    if (line->starts_with("ROUND ")) round = std::stoi(line->substr(6));
    if (line->starts_with("FAILED")) {
      ADD_FAILURE() << "shooter: " << *line;
      return false;
    }
  }
  return true;
}

#ifdef NK_COORDINATOR_PROGRAM
TEST(HostileNamespace, RoguePeerIsRefusedWhileShipsKeepExchanging) {
  if (!nk_testing::in_private_network(180s)) return;
  const fs::path dir = fs::temp_directory_path() / fmt::format("nk_sea_hostile_{}", ::getpid());
  fs::create_directories(dir);
  write_samples(dir);
  std::ofstream(dir / "rules") << "route honest_reliable sender shoot receiver 7\n"
                                  "route honest_reliable receiver catch sender 7\n"
                                  "route honest_try sender shoot receiver 8\n"
                                  "route honest_try receiver catch sender 8\n"
                                  "qos honest_try receiver TryReliable\n";
  nk_testing::Child coordinator({NK_COORDINATOR_PROGRAM, "--rules", (dir / "rules").string()},
                                {.stderr_to = nk_testing::StderrTo::File});
  ASSERT_TRUE(coordinator.expect_line("ready default domain 0", 30s));

  // Ship logs at debug for the client module: best-effort refusals are debug lines.
  const nk_testing::ChildOptions ship_env{.unset_env = {"NEROK_*", "NK_LOG*"},
                                          .set_env = {{"NK_LOG", "info,nk_sea::client=debug"}},
                                          .stderr_to = nk_testing::StderrTo::File};
  std::map<std::string, nk_testing::Child> ships;
  ships.emplace("receiver", nk_testing::start_self("honest_ship", {"catch", "receiver", dir.string()}, ship_env));
  ASSERT_TRUE(ships.at("receiver").expect_line("REGISTERED", 20s));
  ships.emplace("sender", nk_testing::start_self("honest_ship", {"shoot", "sender", dir.string()}, ship_env));
  ASSERT_TRUE(ships.at("sender").expect_line("REGISTERED", 20s));
  nk_testing::Child& shooter = ships.at("sender");
  int round = 0;
  ASSERT_TRUE(rounds_reach(shooter, 3, round, 20s));

  nk_testing::Child rogue(
      {NK_VENV_PYTHON, std::string(NK_HOSTILE_DIR) + "/rogue_peer.py", "tcp/127.0.0.1:7447", "0", "receiver,sender",
       dir.string(), "7,8", std::to_string(kRogueId), "16", std::to_string(kRoguePasses)},
      {.stderr_to = nk_testing::StderrTo::File});
  ASSERT_TRUE(rogue.expect_line("READY", 30s)) << rogue.err();
  const int round_at_attack = round;
  // What the rogue saw, and how many cases of each kind it sent to each ship.
  std::map<std::string, std::map<std::string, std::size_t>> sent;  // ship -> "kind expect" -> n
  std::map<std::string, std::size_t> acknowledged;                 // ship -> "any" queries acknowledged
  std::vector<std::string> bad;
  for (;;) {
    auto line = rogue.read_line(60s);
    ASSERT_TRUE(line) << "the rogue did not finish: " << rogue.err();
    auto f = fields_of(*line);
    if (f["event"] == "bad") bad.push_back(*line);
    if (f["event"] == "accepted") ++acknowledged[f["ship"]];
    if (f["event"] == "count") sent[f["ship"]][f["kind"] + " " + f["expect"]] = std::stoul(f["n"]);
    if (f["event"] == "FINISHED") break;
  }
  rounds_reach(shooter, INT_MAX, round, 10ms);  // the rounds shot while the rogue was at work
  EXPECT_EQ(bad, std::vector<std::string>{})
      << "receiver: " << (ships.at("receiver").read_to_end(1s), ships.at("receiver").out());
  rogue.stop();

  // The exchange went on during the attack and goes on after it.
  const int round_at_end_of_attack = round;
  EXPECT_GT(round_at_end_of_attack, round_at_attack);
  ASSERT_TRUE(rounds_reach(shooter, round + 10, round, 30s));
  std::ofstream(dir / "stop") << "\n";
  ASSERT_TRUE(shooter.expect_line("SHOT", 30s));
  {
    // The catcher takes the variables in turn, so their "CAUGHT" lines come in either order; a
    // "FAILED" line says why it stopped.
    std::set<std::string> uncaught;
    for (const auto& v : kVariables) uncaught.insert(v.name);
    std::string seen;
    while (!uncaught.empty()) {
      auto line = ships.at("receiver").read_line(30s);
      if (!line || line->starts_with("FAILED") || *line == "END") {
        if (line) seen += *line + "\n";
        break;
      }
      std::istringstream in(*line);
      std::string word, name;
      in >> word >> name;
      if (word == "CAUGHT" && uncaught.erase(name) == 1) continue;
      seen += *line + "\n";
    }
    if (!uncaught.empty()) {
      // The sender's word on the sends of the variables not caught.
      shooter.read_to_end(1s);
      std::string sends;
      std::istringstream log(shooter.err());
      for (std::string l; std::getline(log, l);) {
        if (l.find("[DEBUG]") != std::string::npos) continue;
        for (const auto& name : uncaught)
          if (l.find(name) != std::string::npos) sends += l + "\n";
      }
      ADD_FAILURE() << "the receiver did not catch " << fmt::format("{}", fmt::join(uncaught, ", "))
                    << "; it printed:\n"
                    << seen << "the sender logged:\n"
                    << sends;
    }
  }
  std::printf("rounds: %d before the attack, %d during it, %d after it\n", round_at_attack,
              round_at_end_of_attack - round_at_attack, round - round_at_end_of_attack);

  for (auto& [name, ship] : ships) {
    SCOPED_TRACE(name);
    std::string report;  // what the ship printed after its exchange
    for (auto line = ship.read_line(30s); line && *line != "END"; line = ship.read_line(30s)) report += *line + "\n";
    ASSERT_TRUE(ship.wait_exit(10s) == 0 && report.find("FAILED") == std::string::npos) << report << ship.err();
    ASSERT_TRUE(ship.read_to_end(10s));
    // Nothing malformed is stored, and nothing the rogue sent under an honest id stayed.
    EXPECT_EQ(occurrences(report, "MALFORMED"), 0u) << report;
    for (const auto& v : kVariables) EXPECT_EQ(occurrences(report, fmt::format("STORED {} ", v.id)), 0u) << report;

    // Every refusal has its line. A put carries the same bytes as the query before it, so the two
    // are refused alike until the rogue's data id holds what a ship stores of one id; from then on
    // both are refused. What stays stored under that id is what was accepted of both. Refusals of
    // the honest shooter's payloads (its catcher a little behind) are not the rogue's.
    const std::string log = ship.err();
    auto& s = sent[name];
    const std::size_t queries = s["query refuse"] + s["query any"];
    std::size_t honest_refused = 0;
    for (const auto& v : kVariables)
      honest_refused += occurrences(log, fmt::format("Data payload rejected: store full: data id {} ", v.id));
    const std::size_t refused =
        occurrences(log, "Data payload rejected: ") + occurrences(log, "Query has no payload") - honest_refused;
    std::size_t rogue_stored = 0;
    std::istringstream stored_lines(report);
    for (std::string line; std::getline(stored_lines, line);) {
      std::uint32_t id = 0;
      std::size_t n = 0;
      if (std::sscanf(line.c_str(), "STORED %u %zu", &id, &n) == 2 && id == kRogueId) rogue_stored += n;
    }
    EXPECT_GE(s["query refuse"], 20u);
    EXPECT_EQ(refused, queries - acknowledged[name]);
    ASSERT_GE(rogue_stored, acknowledged[name]) << report;
    EXPECT_EQ(occurrences(log, "Best-effort payload discarded: "),
              s["put refuse"] + s["put any"] - (rogue_stored - acknowledged[name]));
    EXPECT_EQ(occurrences(log, "Failed to deserialize coordinator packet: "), s["coord refuse"]);
    EXPECT_GE(s["coord refuse"], 20u);
    EXPECT_EQ(s["ping ack"], 7u * kRoguePasses + 1);  // 7 per pass, and a last one
    std::printf(
        "%s: queries %zu (refused %zu), puts %zu (discarded %zu), coordinator packets %zu (refused %zu), "
        "pings %zu\n%s",
        name.c_str(), queries, refused, s["put refuse"] + s["put any"],
        occurrences(log, "Best-effort payload discarded: "), s["coord refuse"],
        occurrences(log, "Failed to deserialize coordinator packet: "), s["ping ack"], report.c_str());
    EXPECT_EQ(occurrences(log, "\nFORGED-LINE"), 0u) << "a peer's variable name wrote a log line of its own";
    // The ship never took a rogue packet for the coordinator's.
    EXPECT_EQ(occurrences(log, "Torpedo received"), 0u);
  }
  fs::remove_all(dir);
}
#endif

}  // namespace
}  // namespace nk_sea::ship
