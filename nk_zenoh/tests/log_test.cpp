// Forwarding of the messaging layer's log records (install once, filter, level/target/message).
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "nk_zenoh/zenoh.hpp"
#include "test_util.hpp"

namespace {

using nk::zenoh::LogLevel;

struct Captured {
  LogLevel level;
  std::string target;
  std::string message;
};

// Guards g_records, g_asked and g_max; enabled, record, take, set_max and asked all take it before
// touching them.
std::mutex g_mutex;
std::vector<Captured> g_records;
// Cleared in SetUp and again in the middle of a test, so the counts from asked cover only the
// emissions that follow the clear.
std::vector<std::pair<LogLevel, std::string>> g_asked;  // what `enabled` was asked about
// The bound that enabled answers from. The forwarding only picks up a new value after
// log_filter_changed is called, which is why set_max does both.
LogLevel g_max = LogLevel::Info;

// Logs each question before answering it. The answer is whether level passes a filter built from
// g_max: with the Info bound from SetUp, Error, Warn and Info pass and Debug and Trace are
// refused.
bool enabled(LogLevel level, std::string_view target) {
  std::lock_guard lock(g_mutex);
  g_asked.emplace_back(level, target);
  return nk::log::passes(level, nk::log::as_filter(g_max));
}

// Copies the views into owning strings, so a captured record does not depend on how long the
// caller keeps target and message alive.
void record(LogLevel level, std::string_view target, std::string_view message) {
  std::lock_guard lock(g_mutex);
  g_records.push_back({level, std::string(target), std::string(message)});
}

// Swaps the buffer for an empty one under the lock, so each call returns only the records
// forwarded since the previous take.
std::vector<Captured> take() {
  std::lock_guard lock(g_mutex);
  return std::exchange(g_records, {});
}

class LogForwarding : public ::testing::Test {
 protected:
  // Runs once for the whole suite because a second installation is refused, as
  // SecondInstallationIsAnError shows. Each test therefore shares this single installation.
  static void SetUpTestSuite() {
    // Nothing is forwarded (nor printed) before installation.
    nk::zenoh::emit_test_log(LogLevel::Error, "before installation");
    // A null enabled callback must be refused without using up the one installation, since the
    // very next call has to succeed.
    ASSERT_FALSE(nk::zenoh::install_log_forwarding(nullptr, &record).ok());
    auto r = nk::zenoh::install_log_forwarding(&enabled, &record);
    ASSERT_TRUE(r.ok()) << r.error().message;
  }
  // Puts the filter back to Info, and tells the forwarding about it, before clearing the captures,
  // so every test starts from the same bound whatever ran before it.
  void SetUp() override {
    set_max(LogLevel::Info);
    std::lock_guard lock(g_mutex);
    g_records.clear();
    g_asked.clear();
  }

  // Changes the filter and tells the forwarding.
  static void set_max(LogLevel max) {
    {
      std::lock_guard lock(g_mutex);
      g_max = max;
    }
    nk::zenoh::log_filter_changed(max);
  }

  // How often `enabled` was asked about the self-test target of tracing at `level`.
  static int asked(LogLevel level) {
    std::lock_guard lock(g_mutex);
    int n = 0;
    // Only questions about the target "nk_zenoh::selftest" at this level are counted. Each bool
    // comparison adds 0 or 1.
    for (const auto& [l, t] : g_asked) n += l == level && t == "nk_zenoh::selftest";
    return n;
  }
};

TEST_F(LogForwarding, SecondInstallationIsAnError) {
  auto r = nk::zenoh::install_log_forwarding(&enabled, &record);
  ASSERT_FALSE(r.ok());
  // The refusal is recognised by a substring of its message, and the full message is printed if
  // the check fails.
  EXPECT_NE(r.error().message.find("already installed"), std::string::npos) << r.error().message;
  // The first installation still forwards.
  nk::zenoh::emit_test_log(LogLevel::Warn, "still here");
  auto recs = take();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, LogLevel::Warn);
}

TEST_F(LogForwarding, TracingRecordCarriesLevelTargetMessageAndFields) {
  nk::zenoh::emit_test_log(LogLevel::Info, "hello 42");
  auto recs = take();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, LogLevel::Info);
  EXPECT_EQ(recs[0].target, "nk_zenoh::selftest");
  // The tracing path appends the event's fields to the text as name="value", here
  // origin="selftest".
  EXPECT_EQ(recs[0].message, "hello 42 origin=\"selftest\"");
}

TEST_F(LogForwarding, LogCrateRecordIsForwardedToo) {
  // via_log=true sends the record through the log path instead. It arrives with its own target and
  // no fields appended.
  nk::zenoh::emit_test_log(LogLevel::Error, "from log", /*via_log=*/true);
  auto recs = take();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, LogLevel::Error);
  EXPECT_EQ(recs[0].target, "nk_zenoh::selftest_log");
  EXPECT_EQ(recs[0].message, "from log");
}

TEST_F(LogForwarding, FilterIsAskedOncePerCallsiteUntilItChanges) {
  // Five levels through two paths gives ten emissions.
  for (LogLevel level : {LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug, LogLevel::Trace}) {
    nk::zenoh::emit_test_log(level, "x");
    nk::zenoh::emit_test_log(level, "y", true);
  }
  auto recs = take();
  // Under the Info bound, three levels through two paths pass, so 6 records arrive.
  ASSERT_EQ(recs.size(), 6u);  // error, warn, info through both paths
  for (const auto& r : recs) EXPECT_TRUE(nk::log::passes(r.level, nk::log::LevelFilter::Info)) << r.level.name();

  // The answer for a callsite is kept: asking again per record is what made forwarding costly.
  const int info_asked = asked(LogLevel::Info);
  nk::zenoh::emit_test_log(LogLevel::Info, "again");
  nk::zenoh::emit_test_log(LogLevel::Debug, "refused again");
  EXPECT_EQ(take().size(), 1u);
  EXPECT_EQ(asked(LogLevel::Info), info_asked);
  // Debug on this target is asked at most once over the whole test, so a refusal is also kept
  // rather than asked again.
  EXPECT_LE(asked(LogLevel::Debug), 1);

  // A changed filter applies once the forwarding is told.
  {
    std::lock_guard lock(g_mutex);
    // g_max is changed without telling the forwarding, so the cached refusal for Trace still holds
    // and "not yet" is dropped.
    g_max = LogLevel::Trace;
  }
  nk::zenoh::emit_test_log(LogLevel::Trace, "not yet");
  EXPECT_TRUE(take().empty());
  nk::zenoh::log_filter_changed(LogLevel::Trace);
  nk::zenoh::emit_test_log(LogLevel::Trace, "now");
  recs = take();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, LogLevel::Trace);
  EXPECT_EQ(recs[0].message, "now origin=\"selftest\"");

  // Above the bound the filter is not even asked, whatever it would answer.
  nk::zenoh::log_filter_changed(LogLevel::Warn);
  {
    std::lock_guard lock(g_mutex);
    g_asked.clear();
  }
  // g_max is still Trace here, so enabled would say yes. Getting nothing through shows the Warn
  // bound is applied before enabled is asked.
  nk::zenoh::emit_test_log(LogLevel::Info, "bounded");
  nk::zenoh::emit_test_log(LogLevel::Debug, "bounded", true);
  EXPECT_TRUE(take().empty());
  std::lock_guard lock(g_mutex);
  // Any question that was asked after the clear must be at Warn or above.
  for (const auto& [level, target] : g_asked) EXPECT_TRUE(nk::log::passes(level, nk::log::LevelFilter::Warn)) << target;
}

TEST_F(LogForwarding, ZenohsOwnRecordsArriveWithTheirTargets) {
  set_max(LogLevel::Debug);
  int port = nkz_test::free_port();
  {
    auto router = nkz_test::open_or_die(nkz_test::router_json5(port));
    auto peer = nkz_test::open_or_die(nkz_test::connect_json5(port));
    ASSERT_TRUE(nkz_test::wait_until([&] { return !peer.routers()->empty(); }));
  }
  auto recs = take();
  ASSERT_FALSE(recs.empty());
  bool zenoh_target = false;
  bool zid_line = false;
  for (const auto& r : recs) {
    EXPECT_TRUE(nk::log::passes(r.level, nk::log::LevelFilter::Debug)) << r.level.name();
    EXPECT_FALSE(r.target.empty());
    // rfind with position 0 is a prefix test: the target begins with "zenoh".
    if (r.target.rfind("zenoh", 0) == 0) zenoh_target = true;
    // zenoh::net::runtime logs the session's id at INFO when it starts.
    if (r.level == LogLevel::Info && r.message.find("Using ZID") != std::string::npos) zid_line = true;
  }
  EXPECT_TRUE(zenoh_target);
  EXPECT_TRUE(zid_line);
}

}  // namespace
