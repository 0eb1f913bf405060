// The life cycle of the process's rat against nk_sea's scripted coordinator: rat_deinit ends the
// ship for good under exchanges that still wait on it, lets the sends a shoot started arrive, and
// with a failed start-up or a torpedo ends the ship without alarming log lines. Runs in a private
// network namespace: the ship's peer configuration listens on every interface.
#include <nk_rat/rat.h>

#include <nk_archive/archive.hpp>
#include <nk_sea/net/data_payload.hpp>
#include <nk_sea/ship/archived_message.hpp>
#include <nk_testing/log_capture.hpp>
#include <nk_testing/netns.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ship/sea_fixture.hpp"

namespace nk_rat::testing {
namespace {

using namespace std::chrono_literals;
using nk_sea::Action;
using nk_sea::net::NetArray;
using nk_sea::net::Packet;
using nk_sea::net::PacketKind;
using nk_sea::net::Reliability;

constexpr const char* kName = "cycler";
constexpr const char* kSink = "sink";

nk_testing::LogCapture& log_capture() { return nk_testing::LogCapture::install({"nk_sea"}); }

// An f64 exchange on a thread of its own, so a call that never returns fails the test instead of
// hanging it. The thread is detached: a call still blocked at the end dies with the process.
class Call {
 public:
  Call(std::string variable, std::size_t rows, std::size_t cols, double seed) {
    auto done = std::make_shared<std::promise<std::pair<std::int32_t, std::vector<double>>>>();
    result_ = done->get_future();
    std::thread([done, variable = std::move(variable), rows, cols, seed] {
      std::vector<double> buffer(rows * cols, seed);
      const std::int32_t rc = rat_bacon_f64(variable.c_str(), buffer.data(), rows, cols);
      done->set_value({rc, std::move(buffer)});
    }).detach();
  }
  // The status and the buffer after the call, or nullopt when it has not returned within `limit`.
  std::optional<std::pair<std::int32_t, std::vector<double>>> wait(std::chrono::milliseconds limit) {
    if (result_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

 private:
  std::future<std::pair<std::int32_t, std::vector<double>>> result_;
};

std::vector<std::uint8_t> f64_payload(std::uint32_t id, const std::string& variable, double value) {
  const NetArray<double> array{.cols = 1, .data = {value}, .rows = 1};
  nk_archive::Writer writer;
  EXPECT_TRUE(writer.write(array).ok());
  return nk_sea::net::build_data_payload(id, static_cast<std::uint8_t>(nk_sea::VariableType::F64), variable,
                                         writer.take().bytes());
}

nk_sea::NetworkShipAddress address_of(const std::string& name, Reliability reliability) {
  return {.ip = {},
          .port = 0,
          .ship = 0,
          .kind = nk_sea::ShipKind::Rat(name),
          .node_mode = nk_sea::net::Qos{.reliability = reliability, .durability = nk_sea::net::Durability::Volatile}};
}

// A ship's data inbox served by the coordinator's session: the data ids of the payloads that
// arrived whole, by query (acknowledged) or by put.
class Sink {
 public:
  explicit Sink(nk::zenoh::Session& session) {
    const std::string key = fmt::format("nerok/0/data/{}", kSink);
    auto q = session.declare_queryable(key, [this](nk::zenoh::Query q) {
      if (record(q.payload().value_or(nk::zenoh::Bytes{}))) {
        const std::uint8_t ack = 0;
        (void)q.reply(std::span(&ack, 1));
      }
    });
    auto s = session.declare_subscriber(key, [this](nk::zenoh::Sample s) { record(s.payload.to_bytes()); });
    EXPECT_TRUE(q.ok() && s.ok());
    if (q) queryable_.emplace(std::move(q).value());
    if (s) subscriber_.emplace(std::move(s).value());
  }
  bool has(std::uint32_t id) {
    std::lock_guard lock(mu_);
    return ids_.contains(id);
  }

 private:
  bool record(const nk::zenoh::Bytes& bytes) {
    auto parsed = nk_sea::client::parse_data_payload(bytes);
    if (!parsed) return false;
    const std::uint32_t id = parsed->data_id;
    if (!nk_sea::ship::ArchivedMessage<NetArray<double>>::from_aligned_bytes(std::move(parsed->data))) return false;
    std::lock_guard lock(mu_);
    ids_.insert(id);
    return true;
  }
  std::mutex mu_;
  std::set<std::uint32_t> ids_;
  std::optional<nk::zenoh::Queryable> queryable_;
  std::optional<nk::zenoh::Subscriber> subscriber_;
};

class RatLifeNamespace : public ::testing::Test {
 protected:
  // Called by each test once inside its namespace (SetUp would also run outside it).
  // With `introduce_peers`, the coordinator's router tells the ships of each other (gossip), so
  // that ships of this process reach each other directly, as they do by scouting in a real sea.
  void start(nk_sea::testing::FakeCoordinator::Options options = {.alive_every = 100ms}, bool introduce_peers = false) {
    (void)log_capture().take();
    log_.clear();
    port_ = nk_testing::free_port();
    if (introduce_peers) {
      auto session = nk::zenoh::Session::open(nk_sea::testing::config_of(
          fmt::format(R"({{mode:"router",scouting:{{multicast:{{enabled:false}},gossip:{{enabled:true}}}},)"
                      R"(listen:{{endpoints:["tcp/127.0.0.1:{}"]}}}})",
                      port_)));
      ASSERT_TRUE(session.ok()) << session.error().message;
      coordinator_.emplace(std::move(session).value(), options);
    } else {
      coordinator_.emplace(port_, options);
    }
    ::setenv("NEROK_COORD_ADDR", nk_testing::loopback_endpoint(port_).c_str(), 1);
  }
  // Waits until the rat has asked about `variable` `times` times in all.
  bool asked(const std::string& variable, std::size_t times) {
    return nk_sea::testing::eventually([&] { return coordinator_->questions_about(variable) >= times; });
  }
  void answer(const std::string& variable, Action action, bool locked = false) {
    coordinator_->send(
        kName, Packet::of(PacketKind::RatAction{.variable = variable, .action = std::move(action), .locked = locked}));
  }
  // A data query to the rat's inbox, as a shooting ship sends it: whether it was acknowledged.
  bool query_data(std::uint32_t id, const std::string& variable, double value) {
    auto acked = std::make_shared<std::promise<bool>>();
    auto got = acked->get_future();
    auto first = std::make_shared<std::once_flag>();
    auto r = coordinator_->session().get(
        fmt::format("nerok/0/data/{}", kName),
        {.payload = nk::zenoh::Payload(nk::zenoh::BytesView(f64_payload(id, variable, value))), .timeout = 5000ms},
        [acked, first](nk::zenoh::Reply reply) { std::call_once(*first, [&] { acked->set_value(reply.ok()); }); },
        [acked, first] { std::call_once(*first, [&] { acked->set_value(false); }); });
    if (!r) return false;
    return got.wait_for(10s) == std::future_status::ready && got.get();
  }
  // Every nk_sea line logged since start(), oldest first.
  const std::vector<nk_testing::LogLine>& log() {
    for (auto& l : log_capture().take()) log_.push_back(std::move(l));
    return log_;
  }
  bool logged(std::string_view part) {
    for (const auto& l : log())
      if (l.message.find(part) != std::string::npos) return true;
    return false;
  }
  // Waits for the lines that the ship's receive tasks write when their session has ended (quiet
  // or not), then gives every nk_sea line logged at WARN or ERROR since start().
  std::vector<nk_testing::LogLine> alarms_after_the_end() {
    EXPECT_TRUE(nk_sea::testing::eventually([&] {
      return (logged("Data queries end") || logged("Error receiving data query")) &&
             (logged("Coordinator subscription of") || logged("Coordinator connection lost"));
    })) << "the ship's receive tasks did not end";
    std::this_thread::sleep_for(200ms);  // lets the other tasks of the ship end and log too
    std::vector<nk_testing::LogLine> alarms;
    for (const auto& l : log())
      if (l.level == nk::log::Level::Warn || l.level == nk::log::Level::Error) alarms.push_back(l);
    return alarms;
  }

  std::uint16_t port_ = 0;
  std::optional<nk_sea::testing::FakeCoordinator> coordinator_;
  std::vector<nk_testing::LogLine> log_;
};

// A call that waits on the ship when rat_deinit comes returns -1 at once, and the ship is gone:
// the next rat under the same name alone receives what is sent to that name.
TEST_F(RatLifeNamespace, DeinitEndsTheShipUnderWaitingExchanges) {
  if (!nk_testing::in_private_network()) return;
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    const char* name;
    Action answer;
    bool locked;
  };
  const std::vector<Case> cases = {
      {.name = "catch waiting for its data", .answer = Action::Catch{.source = {}, .id = 7}, .locked = false},
      {.name = "locked sail waiting for the release", .answer = Action::Sail{}, .locked = true},
  };
  std::size_t questions = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(rat_init(kName, 0), RAT_OK);
    Call call("v", 1, 1, 3.5);
    ASSERT_TRUE(asked("v", ++questions));
    answer("v", c.answer, c.locked);
    std::this_thread::sleep_for(200ms);  // lets the call reach its wait
    ASSERT_EQ(call.wait(0ms), std::nullopt) << "the call returned before rat_deinit";
    EXPECT_EQ(rat_deinit(), RAT_OK);
    auto ended = call.wait(5s);
    ASSERT_TRUE(ended.has_value()) << "a call on the ended ship still waits";
    EXPECT_EQ(ended->first, RAT_ERROR);
    EXPECT_EQ(ended->second, std::vector<double>{3.5}) << "a failed call changed the buffer";
  }

  // Every earlier ship of this name is gone: the new one acknowledges the data and its catch gets it.
  ASSERT_EQ(rat_init(kName, 0), RAT_OK);
  Call call("v", 1, 1, 0);
  ASSERT_TRUE(asked("v", ++questions));
  answer("v", Action::Catch{.source = {}, .id = 9});
  EXPECT_TRUE(query_data(9, "v", 42)) << "the data query was not acknowledged";
  auto caught = call.wait(5s);
  ASSERT_TRUE(caught.has_value()) << "the new ship's catch never returned: an old ship took its data";
  EXPECT_EQ(caught->first, RAT_OK);
  EXPECT_EQ(caught->second, std::vector<double>{42});
  EXPECT_EQ(rat_deinit(), RAT_OK);
}

// A shoot reports success once its sends to TryReliable and BestEffort targets are started;
// rat_deinit right behind it lets them arrive before the ship's session closes.
TEST_F(RatLifeNamespace, DeinitRightAfterAShootLetsItsSendsArrive) {
  if (!nk_testing::in_private_network()) return;
  ASSERT_NO_FATAL_FAILURE(start());
  Sink sink(coordinator_->session());
  struct Case {
    const char* name;
    Reliability reliability;
    std::uint32_t id;
  };
  const std::vector<Case> cases = {
      {.name = "try-reliable target", .reliability = Reliability::TryReliable, .id = 21},
      {.name = "best-effort target", .reliability = Reliability::BestEffort, .id = 22},
  };
  constexpr std::size_t kSide = 500;  // 2 MiB of f64: a send takes a while
  std::size_t questions = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(rat_init(kName, 0), RAT_OK);
    Call call("big", kSide, kSide, 1.25);
    ASSERT_TRUE(asked("big", ++questions));
    answer("big", Action::Shoot{.targets = {address_of(kSink, c.reliability)}, .id = c.id});
    auto shot = call.wait(10s);
    ASSERT_TRUE(shot.has_value());
    ASSERT_EQ(shot->first, RAT_OK);
    EXPECT_EQ(rat_deinit(), RAT_OK);
    EXPECT_TRUE(nk_sea::testing::eventually([&] { return sink.has(c.id); }, 10s))
        << "the shot reported as sent never arrived";
  }
}

// A ship catching from the rat in lock step (its catch waits, then the rat shoots) sees the rat
// end with rat_deinit: its waiting catch ends once its peer monitor declares the rat dead. A new rat
// under the same name answers that monitor again, and from then on every round is caught again.
TEST_F(RatLifeNamespace, ARatStartedAgainUnderItsNameIsCaughtFromAgain) {
  if (!nk_testing::in_private_network()) return;
  ASSERT_NO_FATAL_FAILURE(start({.alive_every = 100ms}, /*introduce_peers=*/true));
  constexpr const char* kWatcher = "watcher";
  constexpr std::uint32_t kId = 31;
  ASSERT_EQ(rat_init(kName, 0), RAT_OK);
  auto rt = nk_sea::testing::runtime();
  auto watcher = nk_sea::testing::start_registered_ship(*rt, nk_sea::ShipKind::Rat(kWatcher), true);
  ASSERT_TRUE(watcher);
  // The rat's ship and the watcher have met (the router introduced them), so the watcher's pings of
  // the rat are answered from the start.
  ASSERT_TRUE(nk_sea::testing::eventually([&] { return !watcher->session()->peers().value_or({}).empty(); }));
  // The watcher's route: a Reliable catch from the rat, which its peer monitor then watches.
  coordinator_->send(kWatcher,
                     Packet::of(PacketKind::RatAction{
                         .variable = "v",
                         .action = Action::Catch{.source = address_of(kName, Reliability::Reliable), .id = kId},
                         .locked = false}));
  auto catch_from_rat = [&] {
    return std::async(std::launch::async, [&] {
      auto r = rt->block_on(nk::async::timeout(20s, watcher->catch_arrays<double>(kId, std::string(kName))));
      if (!r) return "the test's limit: " + r.error().message;
      if (!*r) return r->error().message;
      return fmt::format("caught {}", r->value().front().decode().data.at(0));
    });
  };
  std::size_t questions = 0;
  // One round: the watcher waits, then the rat shoots k at it. What the watcher's catch gave.
  auto round = [&](int k) -> std::string {
    auto caught = catch_from_rat();
    std::this_thread::sleep_for(300ms);  // the catch waits by now, or has already failed
    if (caught.wait_for(0ms) == std::future_status::ready) return caught.get();
    Call call("v", 1, 1, k);
    EXPECT_TRUE(asked("v", ++questions));
    answer("v", Action::Shoot{.targets = {address_of(kWatcher, Reliability::Reliable)}, .id = kId});
    auto shot = call.wait(15s);
    EXPECT_TRUE(shot && shot->first == RAT_OK) << "round " << k << ": the rat's shoot failed";
    return caught.get();
  };

  ASSERT_EQ(round(1), "caught 1");
  auto waiting = catch_from_rat();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rat_deinit(), RAT_OK);
  EXPECT_EQ(waiting.get(), "the source cycler was declared dead while waiting for data id 31");

  ASSERT_EQ(rat_init(kName, 0), RAT_OK);
  EXPECT_TRUE(nk_sea::testing::eventually([&] { return logged("Peer cycler answers again"); }, 5s))
      << "the watcher never heard of the new rat";
  for (int k = 2; k <= 4; ++k) EXPECT_EQ(round(k), fmt::format("caught {}", k)) << "round " << k;
  EXPECT_EQ(rat_deinit(), RAT_OK);
  watcher->close();
}

TEST_F(RatLifeNamespace, CleanShutdownsLogNoWarningOrError) {
  if (!nk_testing::in_private_network()) return;
  struct Case {
    const char* name;
    bool coordinator_answers;  // else the start-up fails
    bool torpedo;              // the coordinator shuts the ship down before rat_deinit
  };
  const std::vector<Case> cases = {
      {.name = "rat_deinit after an exchange", .coordinator_answers = true, .torpedo = false},
      {.name = "torpedo, then rat_deinit", .coordinator_answers = true, .torpedo = true},
      {.name = "failed start-up", .coordinator_answers = false, .torpedo = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    coordinator_.reset();
    ASSERT_NO_FATAL_FAILURE(start({.answer_joins = c.coordinator_answers, .alive_every = 100ms}));
    if (!c.coordinator_answers) {
      EXPECT_EQ(rat_init(kName, 0), RAT_ERROR);
      EXPECT_EQ(alarms_after_the_end(), std::vector<nk_testing::LogLine>{});
      continue;
    }
    ASSERT_EQ(rat_init(kName, 0), RAT_OK);
    Call call("v", 1, 1, 1);
    ASSERT_TRUE(asked("v", 1));
    answer("v", Action::Sail{});
    auto sailed = call.wait(5s);
    ASSERT_TRUE(sailed.has_value());
    EXPECT_EQ(sailed->first, RAT_OK);
    if (c.torpedo) {
      coordinator_->send(kName, Packet::of(PacketKind::Torpedo{.ships = {kName}}));
      ASSERT_TRUE(nk_sea::testing::eventually([&] { return logged("Torpedo received"); }));
    }
    EXPECT_EQ(rat_deinit(), RAT_OK);
    EXPECT_EQ(alarms_after_the_end(), std::vector<nk_testing::LogLine>{});
  }
}

}  // namespace
}  // namespace nk_rat::testing
