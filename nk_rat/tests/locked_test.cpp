// Exchanges of one in-process rat against a scripted coordinator (nk_sea's test fixture) that
// answers routing questions with locked sails and catches and sends the release (Ack) exactly when
// a case says: right behind the answer, before the question, before another call's answer, once
// for several waiting calls, or after a long catch; and rat_deinit while a call waits. Runs in a
// private network namespace: the ship's peer configuration listens on every interface.
#include <nk_rat/rat.h>
#include <nk_rat/rat.hpp>

#include <nk_archive/archive.hpp>
#include <nk_sea/net/data_payload.hpp>
#include <nk_testing/netns.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ship/sea_fixture.hpp"

namespace nk_rat::testing {
namespace {

using namespace std::chrono_literals;
using nk_sea::net::Packet;
using nk_sea::net::PacketKind;

// An exchange on a thread of its own, so a call that never returns fails the test instead of
// hanging it. The thread is detached: a call still blocked at the end dies with the process.
class Call {
 public:
  explicit Call(std::string variable) {
    auto done = std::make_shared<std::promise<std::int32_t>>();
    result_ = done->get_future();
    std::thread([done, variable = std::move(variable)] {
      double x = 3.5;
      done->set_value(rat_bacon_f64(variable.c_str(), &x, 1, 1));
    }).detach();
  }
  std::optional<std::int32_t> wait(std::chrono::milliseconds limit) {
    if (result_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

 private:
  std::future<std::int32_t> result_;
};

class RatLockedNamespace : public ::testing::Test {
 protected:
  // Called by each test once inside its namespace (SetUp would also run outside it).
  void start() {
    port_ = nk_testing::free_port();
    coordinator_.emplace(port_, nk_sea::testing::FakeCoordinator::Options{.alive_every = 100ms});
    ::setenv("NEROK_COORD_ADDR", nk_testing::loopback_endpoint(port_).c_str(), 1);
    ASSERT_EQ(rat_init(kName, 0), RAT_OK);
  }

  // Waits until the rat has asked about `variable` `times` times in all.
  bool asked(const std::string& variable, std::size_t times = 1) {
    return nk_sea::testing::eventually([&] { return coordinator_->questions_about(variable) >= times; });
  }
  void answer_locked_sail(const std::string& variable) {
    coordinator_->send(kName, Packet::of(PacketKind::RatAction{
                                  .variable = variable, .action = nk_sea::Action::Sail{}, .locked = true}));
  }
  void ack() { coordinator_->send(kName, Packet::of(PacketKind::Ack{})); }
  // An exchange of `variable` that has asked and got a locked sail for an answer.
  std::unique_ptr<Call> locked_call(const std::string& variable) {
    auto call = std::make_unique<Call>(variable);
    EXPECT_TRUE(asked(variable)) << variable;
    answer_locked_sail(variable);
    return call;
  }

  static constexpr const char* kName = "locky";
  std::uint16_t port_ = 0;
  std::optional<nk_sea::testing::FakeCoordinator> coordinator_;
};

TEST_F(RatLockedNamespace, AckRightBehindTheAnswerReleases) {
  if (!nk_testing::in_private_network()) return;
  ASSERT_NO_FATAL_FAILURE(start());
  auto call = locked_call("v");
  ack();
  EXPECT_EQ(call->wait(5s), RAT_OK);
}

TEST_F(RatLockedNamespace, AckBeforeTheQuestionDoesNotCount) {
  if (!nk_testing::in_private_network()) return;
  ASSERT_NO_FATAL_FAILURE(start());
  ack();
  std::this_thread::sleep_for(200ms);  // lets the early Ack reach the ship before the question
  auto call = locked_call("v");
  EXPECT_EQ(call->wait(500ms), std::nullopt) << "released by an Ack sent before it asked";
  ack();
  EXPECT_EQ(call->wait(5s), RAT_OK);
}

TEST_F(RatLockedNamespace, OneAckReleasesEveryWaitingThread) {
  if (!nk_testing::in_private_network()) return;
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<std::unique_ptr<Call>> calls;
  for (const char* v : {"a", "b", "c", "d"}) calls.push_back(locked_call(v));
  std::this_thread::sleep_for(200ms);  // lets every call reach its wait for the Ack
  for (auto& c : calls) EXPECT_EQ(c->wait(0ms), std::nullopt);
  ack();
  for (auto& c : calls) EXPECT_EQ(c->wait(5s), RAT_OK);
}

// A release sent after another call asked, but before its own answer, is the release of a call
// already waiting: it frees that one and not the newer one.
TEST_F(RatLockedNamespace, AnAckBeforeACallsOwnAnswerIsNotItsRelease) {
  if (!nk_testing::in_private_network()) return;
  ASSERT_NO_FATAL_FAILURE(start());
  auto first = locked_call("a");
  std::this_thread::sleep_for(200ms);  // lets the first call reach its wait for the Ack
  auto second = std::make_unique<Call>("b");
  ASSERT_TRUE(asked("b"));
  ack();                               // the first call's release
  std::this_thread::sleep_for(200ms);  // lets that Ack reach the ship before the answer below
  answer_locked_sail("b");
  EXPECT_EQ(first->wait(5s), RAT_OK);
  EXPECT_EQ(second->wait(500ms), std::nullopt) << "released by the Ack of the other call";
  ack();
  EXPECT_EQ(second->wait(5s), RAT_OK);
}

// A locked catch that waits long for its data while the coordinator keeps sending (more packets
// than the ship keeps for a slow reader) still gets its matrix once released.
TEST_F(RatLockedNamespace, ALongLockedCatchOutlastsTheCoordinatorsKeepAlives) {
  if (!nk_testing::in_private_network()) return;
  ASSERT_NO_FATAL_FAILURE(start());
  auto caught = std::make_shared<std::promise<std::pair<std::int32_t, double>>>();
  auto result = caught->get_future();
  std::thread([caught] {
    double x = 0;
    const std::int32_t status = rat_bacon_f64("m", &x, 1, 1);
    caught->set_value({status, x});
  }).detach();
  ASSERT_TRUE(asked("m"));
  // Not Reliable, so no peer monitor declares the absent source dead meanwhile.
  const nk_sea::NetworkShipAddress source{
      .ip = {},
      .port = 0,
      .ship = 0,
      .kind = nk_sea::ShipKind::Rat("src"),
      .node_mode = {.reliability = nk_sea::net::Reliability::BestEffort, .durability = {}}};
  coordinator_->send(kName,
                     Packet::of(PacketKind::RatAction{
                         .variable = "m", .action = nk_sea::Action::Catch{.source = source, .id = 4}, .locked = true}));
  // Twice what the ship's inbound broadcast holds, as minutes of keep-alives would be, paced as a
  // coordinator sends them (a burst faster than the ship reads is a loss of its own).
  for (std::size_t i = 0; i < 2 * nk_sea::client::kInboundCapacity; ++i) {
    coordinator_->send(kName, Packet::of(PacketKind::CoordinatorAlive{}));
    std::this_thread::sleep_for(3ms);
  }
  std::this_thread::sleep_for(300ms);  // lets them all reach the ship while the catch waits
  const auto archive = nk_archive::to_bytes(nk_sea::net::NetArray<double>{.cols = 1, .data = {42.5}, .rows = 1});
  const auto payload =
      nk_sea::net::build_data_payload(4, static_cast<std::uint8_t>(nk_sea::VariableType::F64), "m", archive->bytes());
  ASSERT_TRUE(coordinator_->session().put(fmt::format("nerok/0/data/{}", kName), nk::zenoh::BytesView(payload)).ok());
  std::this_thread::sleep_for(200ms);  // lets the catch take its matrix before the release
  ack();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  const auto [status, value] = result.get();
  EXPECT_EQ(status, RAT_OK);
  EXPECT_EQ(value, 42.5);
}

// A catch whose source never answers a ping: once the ship's peer monitor declares it dead, the
// call returns -1 instead of waiting for ever (locked or not, the catch comes first).
TEST_F(RatLockedNamespace, ACatchFromASourceDeclaredDeadReturnsAnError) {
  if (!nk_testing::in_private_network()) return;
  ASSERT_NO_FATAL_FAILURE(start());
  auto call = std::make_unique<Call>("m");
  ASSERT_TRUE(asked("m"));
  const nk_sea::NetworkShipAddress ghost{
      .ip = {}, .port = 0, .ship = 0, .kind = nk_sea::ShipKind::Rat("ghost"), .node_mode = {}};  // Reliable: monitored
  coordinator_->send(kName,
                     Packet::of(PacketKind::RatAction{
                         .variable = "m", .action = nk_sea::Action::Catch{.source = ghost, .id = 5}, .locked = true}));
  EXPECT_EQ(call->wait(15s), RAT_ERROR);
}

// A torpedoed ship gets no routing answer any more: each later call returns -1 at once instead of
// waiting out the 2 s limit of its routing question, and asks the coordinator nothing.
TEST_F(RatLockedNamespace, ACallOnATorpedoedShipReturnsAtOnce) {
  if (!nk_testing::in_private_network()) return;
  ASSERT_NO_FATAL_FAILURE(start());
  coordinator_->send(kName, Packet::of(PacketKind::Torpedo{{kName}}));
  std::this_thread::sleep_for(500ms);  // the ship has taken the torpedo
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    Call call("v");
    const auto status = call.wait(1s);
    EXPECT_EQ(status, RAT_ERROR) << "call " << i << " still waits after 1 s, or another status";
    if (status) {
      std::printf(
          "observed: call %d on the torpedoed ship returned after %lld ms\n", i,
          static_cast<long long>(
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));
    }
  }
  EXPECT_EQ(coordinator_->questions_about("v"), 0u);
}

TEST_F(RatLockedNamespace, DeinitWhileAnExchangeWaits) {
  if (!nk_testing::in_private_network()) return;
  ASSERT_NO_FATAL_FAILURE(start());
  auto call = locked_call("v");
  std::this_thread::sleep_for(200ms);  // lets the call reach its wait for the Ack
  EXPECT_EQ(rat_deinit(), RAT_OK);
  EXPECT_EQ(call->wait(5s), RAT_ERROR) << "rat_deinit ends the ship, and the release can no longer come";
  // The runtime stays; a new rat starts on it under the same name.
  const auto rt = runtime();
  EXPECT_EQ(rat_init(kName, 0), RAT_OK);
  EXPECT_EQ(runtime(), rt);
}

TEST_F(RatLockedNamespace, DeinitClosesTheShip) {
  if (!nk_testing::in_private_network()) return;
  ASSERT_NO_FATAL_FAILURE(start());
  auto ship_sessions = [&] { return coordinator_->session().peers().value_or({}).size(); };
  ASSERT_TRUE(nk_sea::testing::eventually([&] { return ship_sessions() == 1; }));
  EXPECT_EQ(rat_deinit(), RAT_OK);
  EXPECT_TRUE(nk_sea::testing::eventually([&] { return ship_sessions() == 0; }, 5s))
      << "the ship's session is still open after rat_deinit";
}

TEST_F(RatLockedNamespace, SecondInitStartsNoShip) {
  if (!nk_testing::in_private_network()) return;
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(coordinator_->joins().size(), 1u);
  EXPECT_EQ(rat_init(kName, 0), RAT_ERROR);
  std::this_thread::sleep_for(300ms);  // time for a join that should not come
  EXPECT_EQ(coordinator_->joins().size(), 1u) << "a second ship joined under the same name";
}

}  // namespace
}  // namespace nk_rat::testing
