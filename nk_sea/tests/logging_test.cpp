#include "nk_sea/logging.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nk_log/init.hpp>
#include <nk_log/log.hpp>
#include <nk_testing/child_entry.hpp>
#include <nk_testing/port.hpp>
#include <nk_zenoh/zenoh.hpp>

#include <cstdio>
#include <sstream>
#include <string>

namespace nk_sea {
namespace {

// The logger is installed once per process, so each case runs in a fresh copy of this binary.
NK_TESTING_CHILD_ENTRY(init_logging_emits_records) {
  init_logging();
  NK_INFO("nk_sea::client", "registered");
  NK_DEBUG("nk_sea::client", "below the default level");
  NK_WARN("zenoh::api::session", "quieted to errors");
  NK_ERROR("zenoh::api::session", "an error still shows");
  return 0;
}

// The child's standard error: that is where the logger writes.
std::string run_child(const nk_testing::ChildOptions& env) {
  nk_testing::ChildOptions options = env;
  options.stderr_to = nk_testing::StderrTo::Pipe;
  return nk_testing::run_self("init_logging_emits_records", {}, options).err;
}

TEST(InitLogging, DefaultFilterQuietTableAndShapes) {
  struct Case {
    const char* name;
    nk_testing::ChildOptions env;
    const char* stderr_text;
  } cases[] = {
      {"defaults",
       {.unset_env = {"NK_LOG", "NK_LOG_FORMAT", "NK_LOG_SOURCE"}},
       "[INFO] nk_sea::client: registered\n[ERROR] zenoh::api::session: an error still shows\n"},
      {"tagged with a source",
       {.unset_env = {"NK_LOG"}, .set_env = {{"NK_LOG_FORMAT", "tagged"}, {"NK_LOG_SOURCE", "ship7"}}},
       "[INFO] [ship7] nk_sea::client: registered\n"
       "[ERROR] [ship7] zenoh::api::session: an error still shows\n"},
      {"tagged with the default source",
       {.unset_env = {"NK_LOG", "NK_LOG_SOURCE"}, .set_env = {{"NK_LOG_FORMAT", "tagged"}}},
       "[INFO] [Nerok] nk_sea::client: registered\n"
       "[ERROR] [Nerok] zenoh::api::session: an error still shows\n"},
      {"debug from NK_LOG",
       {.unset_env = {"NK_LOG_FORMAT"}, .set_env = {{"NK_LOG", "debug"}}},
       "[INFO] nk_sea::client: registered\n[DEBUG] nk_sea::client: below the default level\n"
       "[ERROR] zenoh::api::session: an error still shows\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_child(c.env), c.stderr_text) << c.name;
  }
}

// Zenoh's own records: a peer that provokes two of Zenoh's warnings, its connector's at the opening
// (nothing listens on 127.0.0.1:PORT) and its session API's at a put (on a key that two QoS entries
// of the configuration cover). How the logger is set up is the first argument:
//   plain  nk_log's own set-up (no quiet table) before the opening;
//   quiet  init_logging() before the opening;
//   late   the opening, then nk_log's set-up and forward_log_records(), then the put.
NK_TESTING_CHILD_ENTRY(zenoh_warnings) {
  if (args.size() != 2) return 2;
  const std::string& mode = args[0];
  auto plain = [] { nk_log::init::init("x", "info"); };
  if (mode == "plain") plain();
  if (mode == "quiet") init_logging();
  const std::string config =
      fmt::format(R"({{mode:"peer",scouting:{{multicast:{{enabled:false}},gossip:{{enabled:false}}}},)"
                  R"(listen:{{endpoints:["tcp/127.0.0.1:0"]}},)"
                  R"(connect:{{endpoints:["tcp/127.0.0.1:{}"],timeout_ms:0,exit_on_failure:false}},)"
                  R"(qos:{{publication:[{{key_exprs:["nk_sea/probe/**"],config:{{priority:"data_high"}}}},)"
                  R"({{key_exprs:["nk_sea/probe/key"],config:{{express:true}}}}]}}}})",
                  args[1]);
  auto cfg = nk::zenoh::Config::from_json5(config);
  if (!cfg) return 3;
  auto session = nk::zenoh::Session::open(std::move(*cfg));
  if (!session) return 4;
  if (mode == "late") {
    plain();
    if (!nk::zenoh::forward_log_records()) return 5;
  }
  if (!session->put("nk_sea/probe/key", nk::zenoh::as_bytes("x"))) return 6;
  if (!session->close()) return 7;
  std::printf("zenoh=ok\n");
  return 0;
}

TEST(InitLogging, ZenohRecordsTakeTheSameFilterAndQuietTable) {
  using ::testing::HasSubstr;
  using ::testing::Not;
  const std::string port = std::to_string(nk_testing::free_port());  // nothing listens there
  auto run = [&](const std::string& mode, nk_testing::ChildOptions options = {}) {
    options.unset_env.insert(options.unset_env.end(), {"NK_LOG_FORMAT", "NK_LOG_SOURCE", "RUST_LOG"});
    if (options.set_env.empty()) options.unset_env.push_back("NK_LOG");
    options.stderr_to = nk_testing::StderrTo::Pipe;
    auto r = nk_testing::run_self("zenoh_warnings", {mode, port}, options);
    EXPECT_EQ(r.out, "zenoh=ok\n") << mode << ": " << r.err;
    return r.err;
  };
  const std::string connector = "[WARN] zenoh::net::runtime::orchestrator: Unable to connect to tcp/127.0.0.1:" + port;
  const std::string session = "[WARN] zenoh::api::session: Publisher declared on `nk_sea/probe/key`";
  const std::string routing = "[WARN] zenoh::net::routing::hat::peer: Gossip is disabled";  // every peer start

  // A logger without the quiet table: each warning with its own target (the forwarding is installed
  // by the session's opening).
  const std::string plain = run("plain");
  EXPECT_THAT(plain, HasSubstr(connector));
  EXPECT_THAT(plain, HasSubstr(session));
  EXPECT_THAT(plain, HasSubstr(routing));

  // With it, the session API's and the peer routing's warnings go, and nothing of Zenoh below WARN.
  const std::string quiet = run("quiet");
  EXPECT_THAT(quiet, HasSubstr(connector));
  EXPECT_THAT(quiet, Not(HasSubstr("Publisher declared on")));
  EXPECT_THAT(quiet, Not(HasSubstr("Gossip is disabled")));
  std::istringstream lines(quiet);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("[WARN] zenoh") || line.starts_with("[ERROR] zenoh")) << line;
  }

  // A global level of error silences the connector too.
  EXPECT_EQ(run("quiet", {.set_env = {{"NK_LOG", "error"}}}), "");

  // A logger installed after the opening gets the later records once the forwarding is told.
  const std::string late = run("late");
  EXPECT_THAT(late, HasSubstr(session));
  EXPECT_THAT(late, Not(HasSubstr("Unable to connect")));  // said before there was a logger
}

}  // namespace
}  // namespace nk_sea
