// The coordinator process dies under a C host: while rat_init registers, while an exchange waits
// for its peer, while a locked exchange waits for its release, and between two exchanges (then a
// new coordinator comes up). Every C call must come back with a status within a bound that
// follows from the rat's timing (400 / 200 / 800 / 2000 ms), and the host must be able to
// rat_deinit and start again once a coordinator is back. Each test runs alone in a private network
// namespace, so the example coordinator and the rat use the system's default configurations.
#include <nk_rat/rat.h>

#include <nk_testing/child.hpp>
#include <nk_testing/log_capture.hpp>
#include <nk_testing/netns.hpp>
#include <nk_testing/wait.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace nk_rat::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The rat's timing: a lost link is noticed after disconnect_timeout_ms of silence, counted in
// ticks of 200 ms; a registration attempt and a routing question last registration_timeout_ms.
constexpr auto kDisconnect = 800ms;
constexpr auto kTick = 200ms;
constexpr auto kRegistration = 2000ms;
// Room for a loaded machine and the sanitizer builds on top of each bound below.
constexpr auto kSlack = 3s;

// One blocking C call on a thread of its own, so a call that never returns fails the test instead
// of hanging it. The thread is detached: a call still blocked at the end dies with the process.
class Call {
 public:
  explicit Call(std::function<std::int32_t()> body) {
    auto done = std::make_shared<std::promise<std::int32_t>>();
    result_ = done->get_future();
    std::thread([done, body = std::move(body)] { done->set_value(body()); }).detach();
  }
  // The status, or nullopt when the call is still blocked after `limit`.
  std::optional<std::int32_t> wait(std::chrono::milliseconds limit) {
    if (result_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    ended_ = Clock::now();
    return result_.get();
  }
  // From `from` to the moment wait() saw the call end.
  std::chrono::milliseconds took_since(Clock::time_point from) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(ended_ - from);
  }

 private:
  Clock::time_point ended_;
  std::future<std::int32_t> result_;
};

std::int32_t exchange(const char* variable) {
  double x = 2.5;
  return rat_bacon_f64(variable, &x, 1, 1);
}

nk_testing::Child coordinator(const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {COORDINATOR};
  argv.insert(argv.end(), args.begin(), args.end());
  nk_testing::Child c(std::move(argv), {.unset_env = {"NEROK_*", "NK_LOG*"}});
  if (!c.expect_line("ready", 20s)) ADD_FAILURE() << "the coordinator did not come up";
  return c;
}

// Expects `call` to end with `status` within `limit` and prints how long it took from `from`.
void expect_ends(Call& call, std::int32_t status, std::chrono::milliseconds limit, Clock::time_point from,
                 const char* what) {
  const auto got = call.wait(limit);
  EXPECT_EQ(got, status) << what << ": still blocked after " << limit.count() << " ms, or another status";
  if (got) {
    std::printf("observed: %s returned %d after %lld ms\n", what, *got,
                static_cast<long long>(call.took_since(from).count()));
    std::fflush(stdout);
  }
}

class RatFaultsNamespace : public ::testing::Test {
 protected:
  // Called by each test inside its namespace: the rat finds the coordinator by scouting.
  void start() {
    ::unsetenv("NEROK_COORD_ADDR");
    ::unsetenv("NEROK_DOMAIN_ID");
    rules_ = fmt::format("/tmp/rat_faults_rules_{}", ::getpid());
  }
  void TearDown() override {
    if (!rules_.empty()) std::remove(rules_.c_str());
  }
  void write_rules(const std::string& text) { std::ofstream(rules_) << text; }

  // After a fault: the host releases its rat, and a rat started anew on a fresh coordinator
  // exchanges again.
  void starts_again_on_a_new_coordinator() {
    auto fresh = coordinator();
    EXPECT_EQ(rat_init("host", 0), RAT_OK);
    EXPECT_EQ(exchange("after"), RAT_OK) << "a sail on the new coordinator";
    EXPECT_EQ(rat_deinit(), RAT_OK);
  }

  std::string rules_;
};

// Killed while the rat waits for its release after the Welcome (the ship is in the coordinator's
// ready group with one that never comes): the first attempt runs out, the second finds nobody, and
// rat_init fails with the registration time-out within two registration attempts.
TEST_F(RatFaultsNamespace, CoordinatorKilledDuringRegistration) {
  if (!nk_testing::in_private_network(120s)) return;
  start();
  {
    auto coord = coordinator({"--ready", "host,absent"});
    Call init([] { return rat_init("host", 0); });
    ASSERT_TRUE(coord.expect_line("registered host", 20s));
    const auto killed = Clock::now();
    coord.stop();
    expect_ends(init, RAT_ERROR, 2 * kRegistration + kSlack, killed, "rat_init");
  }
  EXPECT_EQ(rat_deinit(), RAT_ERROR) << "nothing was stored";
  starts_again_on_a_new_coordinator();
}

// Killed while an exchange waits: for data its peer never sends, or for the release (Ack) of a
// locked answer. The rat notices the silence within the disconnect timeout, its ship shuts down,
// and the waiting call ends with an error instead of waiting for what nobody can send any more.
TEST_F(RatFaultsNamespace, CoordinatorKilledWhileAnExchangeWaits) {
  if (!nk_testing::in_private_network(120s)) return;
  start();
  struct Waiting {
    const char* name;
    const char* rules;
    bool peer;             // a peer registers (so the catch can be routed) and leaves without shooting
    const char* answered;  // the coordinator's status line for the answer
  };
  const Waiting cases[] = {
      {.name = "rat_bacon_f64 waiting to catch",
       .rules = "route v host catch peer 1\n",
       .peer = true,
       .answered = "answered host v catch peer 1"},
      {.name = "rat_bacon_f64 waiting for the unlock",
       .rules = "route v host sail locked\n",
       .peer = false,
       .answered = "answered host v sail locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_rules(c.rules);
    auto coord = coordinator({"--rules", rules_});
    if (c.peer) {
      auto peer = nk_testing::Child({RAT_HOST, "peer", "0", "other", "f64", "1", "1", "1"},
                                    {.unset_env = {"NEROK_*", "NK_LOG*"}});
      ASSERT_EQ(peer.wait_exit(30s), 0);
    }
    ASSERT_EQ(rat_init("host", 0), RAT_OK);
    Call call([] { return exchange("v"); });
    ASSERT_TRUE(coord.expect_line(c.answered, 10s));
    EXPECT_EQ(call.wait(500ms), std::nullopt) << "returned before anything came";
    const auto killed = Clock::now();
    coord.stop();
    expect_ends(call, RAT_ERROR, kDisconnect + kTick + kSlack, killed, c.name);
    EXPECT_EQ(rat_deinit(), RAT_OK);
  }
  starts_again_on_a_new_coordinator();
}

// Killed between two exchanges and replaced by a new coordinator: the rat's ship does not rejoin
// (its policy is Never) and has shut down, so each next exchange fails at once, saying so at DEBUG
// only (a C host sees no log lines; the status tells it); after rat_deinit and rat_init the host
// exchanges on the new coordinator.
TEST_F(RatFaultsNamespace, CoordinatorRestartedBetweenExchanges) {
  if (!nk_testing::in_private_network(120s)) return;
  start();
  auto& log = nk_testing::LogCapture::install({"nk_sea", "rat"});
  {
    auto coord = coordinator();
    ASSERT_EQ(rat_init("host", 0), RAT_OK);
    EXPECT_EQ(exchange("before"), RAT_OK);
  }  // killed
  const auto lost = [&] {
    for (const auto& line : log.take_text()) {
      if (line.find("lost the coordinator and does not reconnect") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(nk_testing::wait_until(lost, kDisconnect + kTick + kSlack)) << "the lost link was not noticed";
  {
    auto fresh = coordinator();
    (void)log.take();
    for (int i = 0; i < 3; ++i) {
      Call call([] { return exchange("during"); });
      const auto asked = Clock::now();
      // Well below the routing question's limit, which it took before.
      expect_ends(call, RAT_ERROR, kRegistration / 2, asked, "rat_bacon_f64 on the cut-off ship");
    }
    std::vector<nk_testing::LogLine> said;
    for (auto& line : log.take())
      if (line.target == "rat") said.push_back(std::move(line));
    ASSERT_EQ(said.size(), 3u);
    for (const auto& line : said) {
      EXPECT_EQ(line.level, nk::log::Level::Debug) << line.message;
      EXPECT_EQ(line.message,
                "Failed to bacon: the ship has shut down (torpedoed or lost the coordinator): no routing answer for "
                "'during' can come");
    }
    EXPECT_EQ(rat_deinit(), RAT_OK);
  }
  starts_again_on_a_new_coordinator();
}

}  // namespace
}  // namespace nk_rat::testing
