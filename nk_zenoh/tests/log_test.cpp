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

std::mutex g_mutex;
std::vector<Captured> g_records;
std::vector<std::string> g_asked;  // targets `enabled` was asked about
LogLevel g_max = LogLevel::Info;

bool enabled(LogLevel level, std::string_view target) {
  std::lock_guard lock(g_mutex);
  g_asked.emplace_back(target);
  return level <= g_max;
}

void record(LogLevel level, std::string_view target, std::string_view message) {
  std::lock_guard lock(g_mutex);
  g_records.push_back({level, std::string(target), std::string(message)});
}

std::vector<Captured> take() {
  std::lock_guard lock(g_mutex);
  return std::exchange(g_records, {});
}

class LogForwarding : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Nothing is forwarded (nor printed) before installation.
    nk::zenoh::emit_test_log(LogLevel::Error, "before installation");
    ASSERT_FALSE(nk::zenoh::install_log_forwarding(nullptr, &record).ok());
    auto r = nk::zenoh::install_log_forwarding(&enabled, &record);
    ASSERT_TRUE(r.ok()) << r.error().message;
  }
  void SetUp() override {
    std::lock_guard lock(g_mutex);
    g_records.clear();
    g_asked.clear();
    g_max = LogLevel::Info;
  }
};

TEST_F(LogForwarding, SecondInstallationIsAnError) {
  auto r = nk::zenoh::install_log_forwarding(&enabled, &record);
  ASSERT_FALSE(r.ok());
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
  EXPECT_EQ(recs[0].message, "hello 42 origin=\"selftest\"");
}

TEST_F(LogForwarding, LogCrateRecordIsForwardedToo) {
  nk::zenoh::emit_test_log(LogLevel::Error, "from log", /*via_log=*/true);
  auto recs = take();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, LogLevel::Error);
  EXPECT_EQ(recs[0].target, "nk_zenoh::selftest_log");
  EXPECT_EQ(recs[0].message, "from log");
}

TEST_F(LogForwarding, EnabledFiltersEveryRecordAndIsAskedEachTime) {
  for (LogLevel level : {LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug, LogLevel::Trace}) {
    nk::zenoh::emit_test_log(level, "x");
    nk::zenoh::emit_test_log(level, "y", true);
  }
  auto recs = take();
  ASSERT_EQ(recs.size(), 6u);  // error, warn, info through both paths
  for (const auto& r : recs) EXPECT_LE(r.level, LogLevel::Info);
  {
    std::lock_guard lock(g_mutex);
    g_max = LogLevel::Trace;  // a changed filter applies at once
  }
  nk::zenoh::emit_test_log(LogLevel::Trace, "now");
  recs = take();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, LogLevel::Trace);
  std::lock_guard lock(g_mutex);
  EXPECT_FALSE(g_asked.empty());
  EXPECT_EQ(g_asked.back(), "nk_zenoh::selftest");
}

TEST_F(LogForwarding, ZenohsOwnRecordsArriveWithTheirTargets) {
  {
    std::lock_guard lock(g_mutex);
    g_max = LogLevel::Debug;
  }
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
    EXPECT_LE(r.level, LogLevel::Debug);
    EXPECT_FALSE(r.target.empty());
    if (r.target.rfind("zenoh", 0) == 0) zenoh_target = true;
    // zenoh::net::runtime logs the session's id at INFO when it starts.
    if (r.level == LogLevel::Info && r.message.find("Using ZID") != std::string::npos) zid_line = true;
  }
  EXPECT_TRUE(zenoh_target);
  EXPECT_TRUE(zid_line);
}

}  // namespace
