// Process faults among ship processes and the example coordinator program, inside a private network
// namespace: a peer killed in the middle of a 16 MiB send (in each reliability mode, on either side
// of the send), a ship that never catches what it is sent, and the coordinator restarted under
// ships that rejoin.
#include <nk_sea/net/padding.hpp>
#include <nk_sea/ship/ship.hpp>
#include <nk_testing/child_entry.hpp>
#include <nk_testing/netns.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ship_pair.hpp"

namespace nk_sea::ship {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The exchanged matrices: 16 MiB of doubles for the sends that a fault interrupts, 1 MiB for the
// ship that never catches. Each variable's contents are fixed by its name.
net::NetArray<double> matrix_of(const std::string& variable) {
  const std::size_t rows = variable.starts_with("blob") ? 128 : 2048;
  return testing::pattern<double>(rows, 1024, static_cast<int>(std::hash<std::string>{}(variable) % 1000));
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kUnderSanitizer = true;
#else
constexpr bool kUnderSanitizer = false;
#endif
#else
constexpr bool kUnderSanitizer = false;
#endif

long long ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// A ship process. Args: directory, name, options, then steps run in order. Options: "never" or
// "backoff" (the reconnect policy), with ",patient" a disconnect timeout of 10 s instead of 800 ms
// (for a ship the test stops for a while without meaning it to lose its coordinator). Steps:
//   shoot:VAR[:COUNT]  wait for the file DIR/go_VAR, then shoot VAR COUNT times (default 1), each
//                      printing "SHOT VAR ok MS" or "SHOT VAR failed MS: WHY";
//   spray:VAR          as shoot, again every 500 ms until the file DIR/caught_VAR exists (a
//                      best-effort put may be dropped when the transmit queue is full);
//   catch:VAR          catch VAR and print "CAUGHT VAR ok" or "CAUGHT VAR failed: WHY";
//   rejoin             wait until the ship has re-registered, then print "REJOINED GENERATION";
//   rounds:VAR:A:B     for each round k from A to B: wait for the file DIR/go_VAR_k, then shoot VAR
//                      as the 1 x 1 matrix k and print "SHOT VAR k ok" or "SHOT VAR k failed: WHY";
//   catchrounds:VAR:N  for each round k from 1 to N: print "CATCHING VAR k", catch VAR from its
//                      source as a rat does (a wait that ends when the source is declared dead),
//                      then print "CAUGHT VAR k ok" (the matrix k), "CAUGHT VAR k wrong", or
//                      "CAUGHT VAR k failed: WHY" and try the round again 300 ms later.
// It prints "REGISTERED" once started and stays up after its last step (send tasks run on).
NK_TESTING_CHILD_ENTRY(fault_ship) {
  const fs::path dir = args.at(0);
  const std::string name = args.at(1);
  const std::string& options = args.at(2);
  auto policy = options.starts_with("backoff") ? ReconnectPolicy::always() : ReconnectPolicy::never();
  Timing timing = program_timing();
  if (options.ends_with(",patient")) timing.disconnect_timeout_ms = 10000;
  auto rt = nk::async::Runtime::create(1).value();
  auto started = rt->block_on(NetworkShipImpl::init(
      ShipKind::Rat(name), NodeOptions{policy, timing, /*bypass_action_cache=*/true}, net::Qos{}, false));
  if (!started) {
    std::fprintf(stderr, "start-up failed: %s\n", started.error().message.c_str());
    return 1;
  }
  auto ship = std::make_shared<NetworkShipImpl>(std::move(started).value());
  NetworkShipImpl::spawn_heartbeat(ship).detach();
  say("REGISTERED");

  // The route of `variable`, asked again while the partner has not registered yet.
  auto route_of = [&](const std::string& variable) -> nk::Result<Action> {
    nk::Result<std::pair<Action, bool>> route = nk::err("not asked");
    for (int i = 0; i < 100; ++i) {
      route = rt->block_on(ship->ask_for_action(variable));
      if (route && !route->first.is<Action::Sail>()) return route->first;
      std::this_thread::sleep_for(200ms);  // the partner has not registered yet
    }
    if (!route) return std::move(route).error();
    return nk::err("still sailing");
  };
  for (std::size_t s = 3; s < args.size(); ++s) {
    const std::string step = args[s];
    const auto colon = step.find(':');
    const std::string what = step.substr(0, colon);
    if (what == "rejoin") {
      const auto gen = ship->connection().generation();
      while (ship->connection().generation() == gen) std::this_thread::sleep_for(20ms);  // polls the counter
      say(fmt::format("REJOINED {}", ship->connection().generation()));
      continue;
    }
    if (what == "rounds" || what == "catchrounds") {
      std::vector<std::string> parts;
      for (std::size_t at = colon + 1;;) {
        const auto next = step.find(':', at);
        parts.push_back(step.substr(at, next - at));
        if (next == std::string::npos) break;
        at = next + 1;
      }
      const std::string& variable = parts.at(0);
      auto route = route_of(variable);
      if (!route) {
        say(fmt::format("NO ROUTE {}: {}", variable, route.error().message));
        continue;
      }
      if (what == "rounds") {
        const auto* shoot = route->get_if<Action::Shoot>();
        for (int k = std::stoi(parts.at(1)); shoot != nullptr && k <= std::stoi(parts.at(2)); ++k) {
          while (!fs::exists(dir / fmt::format("go_{}_{}", variable, k)))
            std::this_thread::sleep_for(10ms);  // polls the cue
          const net::NetArray<double> data{.cols = 1, .data = {static_cast<double>(k)}, .rows = 1};
          auto shot = rt->block_on(ship->shoot(shoot->targets, shoot->id, data, VariableType::F64, variable));
          say(shot ? fmt::format("SHOT {} {} ok", variable, k)
                   : fmt::format("SHOT {} {} failed: {}", variable, k, shot.error().message));
        }
        continue;
      }
      const auto* from = route->get_if<Action::Catch>();
      for (int k = 1; from != nullptr && k <= std::stoi(parts.at(1));) {
        say(fmt::format("CATCHING {} {}", variable, k));
        auto caught =
            rt->block_on(ship->catch_arrays<double>(from->id, net::Sea::reverse_padding(from->source.kind.name)));
        if (!caught) {
          say(fmt::format("CAUGHT {} {} failed: {}", variable, k, caught.error().message));
          std::this_thread::sleep_for(300ms);
          continue;
        }
        const auto values = caught->front().decode().data;
        say(fmt::format("CAUGHT {} {} {}", variable, k, values == std::vector<double>{double(k)} ? "ok" : "wrong"));
        ++k;
      }
      continue;
    }
    std::string variable = step.substr(colon + 1);
    int count = 1;
    if (const auto c = variable.find(':'); c != std::string::npos) {
      count = std::stoi(variable.substr(c + 1));
      variable.resize(c);
    }
    if (what == "shoot" || what == "spray") {
      while (!fs::exists(dir / ("go_" + variable))) std::this_thread::sleep_for(10ms);  // polls the cue
      auto route = route_of(variable);
      const auto* shoot = route ? route->get_if<Action::Shoot>() : nullptr;
      if (shoot == nullptr) {
        say(fmt::format("SHOT {} failed 0: no shoot route ({})", variable, route ? "other" : route.error().message));
        continue;
      }
      const auto data = matrix_of(variable);
      say("SHOOTING " + variable);
      const bool spray = what == "spray";
      for (int i = 0; spray || i < count; ++i) {
        if (spray && i > 0) {
          std::this_thread::sleep_for(500ms);  // one put at a time, for a receiver that may have dropped it
          if (fs::exists(dir / ("caught_" + variable))) break;
        }
        const auto start = std::chrono::steady_clock::now();
        auto shot = rt->block_on(ship->shoot(shoot->targets, shoot->id, data, VariableType::F64, variable));
        say(shot ? fmt::format("SHOT {} ok {}", variable, ms_since(start))
                 : fmt::format("SHOT {} failed {}: {}", variable, ms_since(start), shot.error().message));
      }
    } else if (what == "catch") {
      auto route = route_of(variable);
      const auto* from = route ? route->get_if<Action::Catch>() : nullptr;
      if (from == nullptr) {
        say(fmt::format("CAUGHT {} failed: no catch route", variable));
        continue;
      }
      auto caught = rt->block_on(ship->catch_<double>(from->id));
      if (!caught) {
        say(fmt::format("CAUGHT {} failed: {}", variable, caught.error().message));
      } else {
        const bool same = caught->size() == 1 && caught->front() == matrix_of(variable);
        say(fmt::format("CAUGHT {} {}", variable, same ? "ok" : "failed: contents differ"));
      }
    }
  }
  for (;;) std::this_thread::sleep_for(1s);  // until the test kills it
}

class ShipFaultsNamespace : public ::testing::Test {
 protected:
  void start_dir() {
    dir_ = fs::temp_directory_path() / fmt::format("nk_sea_faults_{}", ::getpid());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  nk_testing::Child coordinator() {
    nk_testing::Child c({NK_COORDINATOR_PROGRAM, "--rules", (dir_ / "rules").string()},
                        {.unset_env = {"NEROK_*", "NK_LOG*"}});
    if (!c.expect_line("ready default domain 0", 30s)) ADD_FAILURE() << "the coordinator did not come up";
    return c;
  }
  nk_testing::Child ship(const std::string& name, std::vector<std::string> steps,
                         const std::string& options = "never") {
    std::vector<std::string> args = {dir_.string(), name, options};
    args.insert(args.end(), steps.begin(), steps.end());
    auto c = nk_testing::start_self("fault_ship", args, {.unset_env = {"NEROK_*", "NK_LOG*"}});
    if (!c.expect_line("REGISTERED", 30s)) ADD_FAILURE() << name << " did not register";
    return c;
  }
  void go(const std::string& variable) { std::ofstream(dir_ / ("go_" + variable)) << "\n"; }
  void caught(const std::string& variable) { std::ofstream(dir_ / ("caught_" + variable)) << "\n"; }

  fs::path dir_;
};

struct Mode {
  std::string name;    // TryReliable, ...
  std::string send;    // how shooters send to the live catcher: "shoot", or "spray" for a lossy mode
  std::string shot;    // what the shooter of a killed receiver reports: "ok" or "failed"
  int shot_within_ms;  // and by when, from the kill
};

#ifdef NK_COORDINATOR_PROGRAM
// Per mode: shooter s sends 16 MiB to victim v, and shooter t sends 16 MiB to catcher c. Both
// receivers are stopped, so each send stalls half way, then v and t are killed and c resumed.
// Expected: s gets its result within the mode's bound (Reliable: an error at its 10 s send limit;
// the others return at once, their send tasks log the failure), c stores nothing of t's cut-off
// send (its catch still waits, and gets the complete matrix from a restarted t), and s goes on to
// exchange with c.
TEST_F(ShipFaultsNamespace, PeerKilledInTheMiddleOfASixteenMebibyteSend) {
  if (!nk_testing::in_private_network(240s)) return;
  start_dir();
  const std::vector<Mode> modes = {
      {.name = "Reliable", .send = "shoot", .shot = "failed", .shot_within_ms = 10000 + 5000},
      {.name = "TryReliable", .send = "shoot", .shot = "ok", .shot_within_ms = 5000},
      {.name = "BestEffort", .send = "spray", .shot = "ok", .shot_within_ms = 5000},
  };
  {
    std::ofstream rules(dir_ / "rules");
    for (const auto& m : modes) {
      rules << fmt::format("route big{0} s{0} shoot v{0} 1\nqos big{0} v{0} {0}\n", m.name);
      rules << fmt::format("route part{0} t{0} shoot c{0} 2\nroute part{0} c{0} catch t{0} 2\n", m.name);
      rules << fmt::format("qos part{0} c{0} {0}\n", m.name);
      rules << fmt::format("route next{0} s{0} shoot c{0} 3\nroute next{0} c{0} catch s{0} 3\n", m.name);
      rules << fmt::format("qos next{0} c{0} {0}\n", m.name);
    }
  }
  auto coord = coordinator();
  std::vector<nk_testing::Child> shooters, victims, catchers, cut_off;
  for (const auto& m : modes) {
    victims.push_back(ship("v" + m.name, {}));
    catchers.push_back(ship("c" + m.name, {"catch:part" + m.name, "catch:next" + m.name}, "never,patient"));
    shooters.push_back(ship("s" + m.name, {"shoot:big" + m.name, m.send + ":next" + m.name}));
    cut_off.push_back(ship("t" + m.name, {"shoot:part" + m.name}));
  }
  std::this_thread::sleep_for(1s);  // lets every catcher ask its route and reach its wait
  for (std::size_t i = 0; i < modes.size(); ++i) {
    ::kill(victims[i].pid(), SIGSTOP);
    ::kill(catchers[i].pid(), SIGSTOP);
    go("big" + modes[i].name);
    go("part" + modes[i].name);
  }
  for (std::size_t i = 0; i < modes.size(); ++i) {
    ASSERT_TRUE(shooters[i].expect_line("SHOOTING", 30s));
    ASSERT_TRUE(cut_off[i].expect_line("SHOOTING", 30s));
  }
  const auto sent = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);  // the sends are under way and stall against the stopped receivers
  const auto killed = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < modes.size(); ++i) {
    victims[i].stop();
    cut_off[i].stop();
    ::kill(catchers[i].pid(), SIGCONT);
  }
  for (std::size_t i = 0; i < modes.size(); ++i) {
    const auto& m = modes[i];
    SCOPED_TRACE(m.name);
    auto line = shooters[i].expect_line("SHOT big" + m.name, std::chrono::milliseconds(m.shot_within_ms));
    ASSERT_TRUE(line) << "the shooter of the killed receiver has no result";
    EXPECT_TRUE(line->starts_with(fmt::format("SHOT big{} {}", m.name, m.shot))) << *line;
    std::printf("observed: %s (killed %lld ms into the send): %s\n", m.name.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(killed - sent).count()),
                line->c_str());
  }
  for (std::size_t i = 0; i < modes.size(); ++i) {
    const auto& m = modes[i];
    SCOPED_TRACE(m.name);
    EXPECT_EQ(catchers[i].read_line(200ms), std::nullopt) << "the catcher took something of the cut-off send";
    cut_off[i] = ship("t" + m.name, {m.send + ":part" + m.name});  // its go file is there already
    EXPECT_EQ(catchers[i].expect_line("CAUGHT part" + m.name, 30s), "CAUGHT part" + m.name + " ok");
    caught("part" + m.name);
    go("next" + m.name);
    EXPECT_TRUE(shooters[i].expect_line("SHOT next" + m.name + " ok", 30s)) << "the shooter stopped working";
    EXPECT_EQ(catchers[i].expect_line("CAUGHT next" + m.name, 30s), "CAUGHT next" + m.name + " ok");
    caught("next" + m.name);
  }
}

// A ship that never catches is shot 1 MiB matrices under one data id. It stores them up to its
// bound per data id (there is no expiry), so its resident memory grows by that much and no more: the
// bound is 1.25 x the bytes stored plus 32 MiB for the messaging layer's buffers. The shot beyond the
// bound is refused by the catcher, which logs it, and the shooter gets an error naming the reason at
// the end of its Reliable send, with the catcher's reason.
TEST_F(ShipFaultsNamespace, ACatcherThatNeverCatchesStoresUpToItsBoundAndRefusesMore) {
  if (!nk_testing::in_private_network(180s)) return;
  start_dir();
  std::ofstream(dir_ / "rules") << "route blob sender shoot idle 1\n";
  auto coord = coordinator();
  auto idle = ship("idle", {});
  auto rss_kib = [&] {
    std::ifstream status(fmt::format("/proc/{}/status", idle.pid()));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
    }
    return -1LL;
  };
  const int kStored = static_cast<int>(client::StoreLimits{}.samples);
  const long long kStoredKiB = kStored * 1024LL;
  auto sender = ship("sender", {fmt::format("shoot:blob:{}", kStored + 1)});
  const long long before = rss_kib();
  go("blob");
  for (int i = 0; i < kStored; ++i) {
    auto line = sender.expect_line("SHOT blob", 30s);
    ASSERT_TRUE(line) << "shot " << i;
    ASSERT_TRUE(line->starts_with("SHOT blob ok")) << *line;
  }
  auto refused = sender.expect_line("SHOT blob", 30s);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with("SHOT blob failed")) << *refused;
  EXPECT_NE(refused->find("store full: data id 1 already holds 32 samples not yet caught"), std::string::npos)
      << *refused;
  const long long after = rss_kib();
  std::printf("observed: VmRSS %lld KiB before, %lld KiB after %lld KiB stored (growth %lld KiB)\n", before, after,
              kStoredKiB, after - before);
  if (kUnderSanitizer) {
    std::printf("not checked: a sanitizer's shadow memory and quarantine grow with every allocation\n");
  } else {
    EXPECT_LE(after - before, kStoredKiB * 5 / 4 + 32 * 1024);
  }
  EXPECT_EQ(idle.wait_exit(0ms), -1) << "the idle ship died";
}

// A catcher in lock step with its shooter (each round caught from a waiting catch, as a rat's
// exchange does) sees the shooter killed: the catch then waiting ends once the shooter is declared
// dead, and so do the next ones at once. The shooter is started again under its name: from then on
// the catches wait for it again and every later round is caught.
TEST_F(ShipFaultsNamespace, AShooterStartedAgainUnderItsNameIsCaughtAgainInLockStep) {
  if (!nk_testing::in_private_network(120s)) return;
  start_dir();
  std::ofstream(dir_ / "rules") << "route r shooter shoot catcher 1\nroute r catcher catch shooter 1\n";
  auto coord = coordinator();
  auto catcher = ship("catcher", {"catchrounds:r:4"});
  auto shooter = ship("shooter", {"rounds:r:1:1"});
  // Round k: once the catcher waits, the shooter shoots k, and the catcher's wait gets it.
  auto round = [&](int k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(catcher.expect_line(fmt::format("CATCHING r {}", k), 30s));
    std::this_thread::sleep_for(300ms);  // the catch waits by now
    go(fmt::format("r_{}", k));
    EXPECT_EQ(shooter.expect_line(fmt::format("SHOT r {}", k), 15s), fmt::format("SHOT r {} ok", k));
    EXPECT_EQ(catcher.read_line(15s), fmt::format("CAUGHT r {} ok", k));
  };
  ASSERT_NO_FATAL_FAILURE(round(1));

  ASSERT_TRUE(catcher.expect_line("CATCHING r 2", 10s));
  shooter.stop();
  EXPECT_EQ(catcher.read_line(15s),
            "CAUGHT r 2 failed: the source shooter was declared dead while waiting for data id 1");
  shooter = ship("shooter", {"rounds:r:2:4"});
  // Until the catcher hears of the shooter again its catches end at once (one line each 300 ms);
  // then a catch waits, and the catcher falls silent.
  const auto back = std::chrono::steady_clock::now();
  std::optional<std::string> last;
  while (std::chrono::steady_clock::now() - back < 15s) {
    auto line = catcher.read_line(1500ms);
    if (!line) break;
    last = line;
  }
  ASSERT_LT(std::chrono::steady_clock::now() - back, 15s)
      << "the catches from the shooter still end at once: " << last.value_or("");
  go("r_2");
  EXPECT_EQ(shooter.expect_line("SHOT r 2", 15s), "SHOT r 2 ok");
  EXPECT_EQ(catcher.read_line(15s), "CAUGHT r 2 ok");
  for (int k = 3; k <= 4; ++k) ASSERT_NO_FATAL_FAILURE(round(k));
}

// The coordinator is killed and a new one started while two ships with a reconnect policy run:
// both re-register with the new coordinator and exchange 16 MiB through it. (Ships with the
// policy Never of rat and ros1_relay shut down instead; the rat fault tests show that.)
TEST_F(ShipFaultsNamespace, CoordinatorRestartedUnderShipsThatRejoin) {
  if (!nk_testing::in_private_network(180s)) return;
  start_dir();
  std::ofstream(dir_ / "rules") << "route again a shoot b 4\nroute again b catch a 4\n";
  std::optional<nk_testing::Child> coord = coordinator();
  auto a = ship("a", {"rejoin", "shoot:again"}, "backoff");
  auto b = ship("b", {"rejoin", "catch:again"}, "backoff");
  coord.reset();  // killed
  coord = coordinator();
  EXPECT_TRUE(a.expect_line("REJOINED 1", 30s));
  EXPECT_TRUE(b.expect_line("REJOINED 1", 30s));
  go("again");
  EXPECT_TRUE(a.expect_line("SHOT again ok", 30s));
  EXPECT_EQ(b.expect_line("CAUGHT again", 30s), "CAUGHT again ok");
}
#endif

}  // namespace
}  // namespace nk_sea::ship
