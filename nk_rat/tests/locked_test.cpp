// Exchanges of one in-process rat against a scripted coordinator (nk_sea's test fixture) that
// answers routing questions with locked sails and sends the release (Ack) exactly when a case
// says: right behind the answer, before the question, or once for several waiting calls; and
// rat_deinit while a call waits. Runs in a private network namespace: the ship's peer
// configuration listens on every interface.
#include <nk_rat/rat.h>
#include <nk_rat/rat.hpp>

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
