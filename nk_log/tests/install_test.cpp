// The installed logger seen from outside: each case runs the probe in a fresh process.
#include "nk_log/format.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nk_testing/child.hpp>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace nk_log::testing {
namespace {

using nk_testing::StderrTo;
using ProbeRun = nk_testing::ChildRun;
using Env = std::vector<std::pair<std::string, std::string>>;

// Runs the probe in a fresh process whose environment is this one's without any logging variable,
// plus `env`.
ProbeRun probe(const std::vector<std::string>& args, const Env& env = {}, StderrTo to = StderrTo::Pipe) {
  // The probe program's path from NK_LOG_PROBE is the first argument, followed by the command list
  // for this case.
  std::vector<std::string> argv{NK_LOG_PROBE};
  argv.insert(argv.end(), args.begin(), args.end());
  // Every variable matching NK_LOG*, and also RUST_LOG, is removed before env is applied. This
  // keeps the caller's own environment from changing a case's filter, format or style.
  ProbeRun r = nk_testing::run_child(argv, {.unset_env = {"NK_LOG*", "RUST_LOG"}, .set_env = env, .stderr_to = to});
  EXPECT_TRUE(r.finished);
  // The probe exits with 2 on an unknown command or level, or on missing arguments, so a mistyped
  // case fails here and shows its stderr.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r;
}

struct LineCase {
  const char* name;
  Env env;
  std::vector<std::string> args;
  // Compared as whole bytes, so a missing newline, a stray blank or an unexpected warning all fail
  // the case.
  std::string expected;  // standard error, byte for byte
};

TEST(InstallTest, LinesOnAPipe) {
  // Standard error is a pipe in every case, so none of them is coloured. A record logged before
  // init is lost. A second set-up does not change the format, filter or label. A source label that
  // is not UTF-8 gives way to the label passed to init-plain. Warnings about bad settings are
  // written as console lines from target nk_log, with line feeds and escape bytes escaped so a
  // value cannot forge a log line of its own.
  const std::vector<LineCase> cases = {
      {"console by default", {}, {"init", "log", "ERROR", "nk_sea::client", "boom"}, "[ERROR] nk_sea::client: boom\n"},
      {"tagged with the default label",
       {{"NK_LOG_FORMAT", "tagged"}},
       {"init", "log", "WARN", "nk_sea::ship", "w"},
       "[WARN] [Nerok] nk_sea::ship: w\n"},
      {"tagged with a label",
       {{"NK_LOG_FORMAT", "tagged"}, {"NK_LOG_SOURCE", "rat"}},
       {"init", "log", "INFO", "rat", "hello"},
       "[INFO] [rat] rat: hello\n"},
      {"empty label",
       {{"NK_LOG_FORMAT", "tagged"}, {"NK_LOG_SOURCE", ""}},
       {"init", "log", "INFO", "rat", "hello"},
       "[INFO] [] rat: hello\n"},
      {"label that is not UTF-8",
       {{"NK_LOG_FORMAT", "tagged"}, {"NK_LOG_SOURCE", "r\xff"}},
       {"init-plain", "Relay", "log", "INFO", "ros1_relay", "x"},
       "[INFO] [Relay] ros1_relay: x\n"},
      {"capital T is not tagged",
       {{"NK_LOG_FORMAT", "Tagged"}},
       {"init", "log", "INFO", "rat", "x"},
       "[INFO] rat: x\n"},
      {"empty message", {}, {"init", "log", "INFO", "rat", ""}, "[INFO] rat: \n"},
      {"nothing before installation",
       {},
       {"log", "ERROR", "rat", "lost", "init", "log", "ERROR", "rat", "kept"},
       "[ERROR] rat: kept\n"},
      {"second set-up changes nothing",
       {},
       {"init", "setenv", "NK_LOG_FORMAT", "tagged", "setenv", "NK_LOG", "error", "init-plain", "Other", "log", "INFO",
        "rat", "still console"},
       "[INFO] rat: still console\n"},
      {"default filter is info",
       {},
       {"init", "log", "DEBUG", "rat", "no", "log", "INFO", "rat", "yes"},
       "[INFO] rat: yes\n"},
      {"filter from NK_LOG",
       {{"NK_LOG", "warn,nk_sea=debug"}},
       {"init", "log", "INFO", "rat", "no", "log", "WARN", "rat", "yes", "log", "DEBUG", "nk_sea::client", "d"},
       "[WARN] rat: yes\n[DEBUG] nk_sea::client: d\n"},
      {"quiet table",
       {},
       {"init", "log", "INFO", "zenoh::net::runtime", "no", "log", "WARN", "zenoh::api::session", "no", "log", "WARN",
        "zenoh_transport::unicast", "yes"},
       "[WARN] zenoh_transport::unicast: yes\n"},
      {"no quiet table without the list",
       {},
       {"init-plain", "x", "log", "INFO", "zenoh::net::runtime", "yes"},
       "[INFO] zenoh::net::runtime: yes\n"},
      {"error silences the quiet targets too",
       {{"NK_LOG", "error"}},
       {"init", "log", "WARN", "zenoh_transport", "no", "log", "WARN", "zenoh", "no", "log", "ERROR", "zenoh", "yes"},
       "[ERROR] zenoh: yes\n"},
      {"off silences everything",
       {{"NK_LOG", "off"}},
       {"init", "log", "ERROR", "zenoh", "no", "log", "ERROR", "rat", "no"},
       ""},
      {"a directive for Zenoh is honoured within the quiet table",
       {{"NK_LOG", "off,zenoh=warn"}},
       {"init", "log", "WARN", "zenoh::net::runtime", "yes", "log", "WARN", "zenoh::api::session", "no", "log", "ERROR",
        "rat", "no"},
       "[WARN] zenoh::net::runtime: yes\n"},
      {"quiet entry beats the environment",
       {{"NK_LOG", "zenoh=debug,zenoh::net::runtime=debug"}},
       {"init", "log", "INFO", "zenoh::api", "no", "log", "DEBUG", "zenoh::net::runtime::orchestrator", "below"},
       "[DEBUG] zenoh::net::runtime::orchestrator: below\n"},
      {"bad directive is reported and skipped",
       {{"NK_LOG", "nk_sea=debgu,rat=debug"}},
       {"init", "log", "DEBUG", "rat", "d"},
       "[WARN] nk_log: Ignoring invalid log directive \"nk_sea=debgu\" in NK_LOG\n[DEBUG] rat: d\n"},
      {"line feed in a bad directive is escaped",
       {{"NK_LOG", "rat=loud\n[ERROR] nk_sea::ship: forged"}},
       {"init"},
       "[WARN] nk_log: Ignoring invalid log directive \"rat=loud\\n[ERROR] nk_sea::ship: forged\" in NK_LOG\n"},
      {"line feed in a bad write style is escaped",
       {{"NK_LOG_STYLE", "never\n[ERROR] nk_sea::ship: forged"}},
       {"init"},
       "[WARN] nk_log: Ignoring invalid NK_LOG_STYLE \"never\\n[ERROR] nk_sea::ship: forged\"; expected auto, "
       "always or never\n"},
      {"filter that is not UTF-8",
       {{"NK_LOG", "debug\xff"}},
       {"init", "log", "DEBUG", "rat", "no"},
       "[WARN] nk_log: NK_LOG is not valid UTF-8; using the filter \"info\"\n"},
      {"empty filter is the default",
       {{"NK_LOG", ""}},
       {"init", "log", "DEBUG", "rat", "no", "log", "INFO", "rat", "yes"},
       "[INFO] rat: yes\n"},
      {"only commas and blanks",
       {{"NK_LOG", " , ,,\t"}},
       {"init", "log", "DEBUG", "rat", "no", "log", "INFO", "rat", "yes"},
       "[INFO] rat: yes\n"},
      {"blanks around a level", {{"NK_LOG", " debug\t"}}, {"init", "log", "DEBUG", "rat", "d"}, "[DEBUG] rat: d\n"},
      {"directives without a name or with two levels",
       {{"NK_LOG", "=debug,=,rat==debug,rat=debug"}},
       {"init", "log", "DEBUG", "rat", "d"},
       "[WARN] nk_log: Ignoring invalid log directive \"=debug\" in NK_LOG\n"
       "[WARN] nk_log: Ignoring invalid log directive \"=\" in NK_LOG\n"
       "[WARN] nk_log: Ignoring invalid log directive \"rat==debug\" in NK_LOG\n"
       "[DEBUG] rat: d\n"},
      {"a name without a level says everything",
       {{"NK_LOG", "rat="}},
       {"init", "log", "TRACE", "rat", "t"},
       "[TRACE] rat: t\n"},
      {"the last bare level wins",
       {{"NK_LOG", "trace,error"}},
       {"init", "log", "WARN", "rat", "no", "log", "ERROR", "rat", "yes"},
       "[ERROR] rat: yes\n"},
      {"a quoted name is another target",
       {{"NK_LOG", "\"rat\"=trace"}},
       {"init", "log", "DEBUG", "rat", "no", "log", "INFO", "rat", "yes"},
       "[INFO] rat: yes\n"},
      {"escape sequence in a bad level is escaped",
       {{"NK_LOG", "rat=\x1b[2J\\"}},
       {"init"},
       "[WARN] nk_log: Ignoring invalid log directive \"rat=\\x1b[2J\\\" in NK_LOG\n"},
      {"64 KiB bad level is reported once",
       {{"NK_LOG", "rat=" + std::string(64 * 1024, 'x')}},
       {"init"},
       "[WARN] nk_log: Ignoring invalid log directive \"rat=" + std::string(64 * 1024, 'x') + "\" in NK_LOG\n"},
      {"64 KiB name",
       {{"NK_LOG", std::string(64 * 1024, 'n') + "=trace"}},
       {"init", "log", "DEBUG", "rat", "no", "log", "INFO", "rat", "yes"},
       "[INFO] rat: yes\n"},
      {"bad write style is reported",
       {{"NK_LOG_STYLE", "sometimes"}},
       {"init"},
       "[WARN] nk_log: Ignoring invalid NK_LOG_STYLE \"sometimes\"; expected auto, always or never\n"},
      {"always does not colour a pipe",
       {{"NK_LOG_STYLE", "always"}},
       {"init", "log", "ERROR", "rat", "x"},
       "[ERROR] rat: x\n"},
  };
  // Each case starts a new process, so install-once state and the environment never carry from one
  // case into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(probe(c.args, c.env).err, c.expected);
  }
}

// Colour needs a terminal on stderr and NK_LOG_STYLE other than never. A file or a pipe gets plain
// lines at every level. No record here uses the counted argument, so formatted=0 follows the
// colour report.
TEST(InstallTest, ColourOnlyOnATerminal) {
  const std::vector<std::string> all_levels = {"init", "colour", "log", "ERROR", "t", "e", "log", "WARN",
                                               "t",    "w",      "log", "INFO",  "t", "i", "log", "DEBUG",
                                               "t",    "d",      "log", "TRACE", "t", "r"};
  // NK_LOG=trace lets all five levels through. The tagged and never variants each add one more
  // variable to it.
  const Env verbose = {{"NK_LOG", "trace"}};
  Env tagged = verbose;
  tagged.emplace_back("NK_LOG_FORMAT", "tagged");
  Env never = verbose;
  never.emplace_back("NK_LOG_STYLE", "never");

  // The colour command prints the result of colour_stderr() to standard output, so the test checks
  // the decision and the coloured lines separately.
  const ProbeRun tty = probe(all_levels, verbose, StderrTo::Terminal);
  EXPECT_EQ(tty.out, "colour=1\nformatted=0\n");
  EXPECT_EQ(tty.err,
            "[\x1b[31mERROR\x1b[0m] t: e\n"
            "[\x1b[33mWARN\x1b[0m] t: w\n"
            "[\x1b[36mINFO\x1b[0m] t: i\n"
            "[\x1b[90mDEBUG\x1b[0m] t: d\n"
            "[\x1b[90mTRACE\x1b[0m] t: r\n");

  // The source bracket is never coloured.
  EXPECT_EQ(probe({"init", "log", "ERROR", "t", "e"}, tagged, StderrTo::Terminal).err,
            "[\x1b[31mERROR\x1b[0m] [Nerok] t: e\n");

  // The same plain text is expected from a terminal with style never, from a file and from a pipe.
  const std::string plain = "[ERROR] t: e\n[WARN] t: w\n[INFO] t: i\n[DEBUG] t: d\n[TRACE] t: r\n";
  EXPECT_EQ(probe(all_levels, never, StderrTo::Terminal).err, plain);
  const ProbeRun file = probe(all_levels, verbose, StderrTo::File);
  EXPECT_EQ(file.out, "colour=0\nformatted=0\n");
  EXPECT_EQ(file.err, plain);
  EXPECT_EQ(probe(all_levels, verbose, StderrTo::Pipe).err, plain);
}

// A record that the filter drops, whether below the global level, below its target's level or on a
// quieted target, must never have its arguments formatted. This is why the probe's counting
// formatter stays at zero. A record that passes is formatted exactly once, and with no logger
// installed nothing is formatted.
TEST(InstallTest, RecordsTheFilterDropsAreNeverFormatted) {
  struct Case {
    const char* name;
    Env env;
    std::vector<std::string> args;
    std::string formatted;
  };
  const std::vector<Case> cases = {
      {"no logger", {}, {"counted", "ERROR", "rat"}, "formatted=0\n"},
      {"below the global level", {}, {"init", "counted", "DEBUG", "rat"}, "formatted=0\n"},
      {"at the global level", {}, {"init", "counted", "INFO", "rat"}, "formatted=1\n"},
      {"below its target's level",
       {{"NK_LOG", "info,nk_sea=debug"}},
       {"init", "counted", "DEBUG", "rat", "counted", "TRACE", "nk_sea::x"},
       "formatted=0\n"},
      {"at its target's level",
       {{"NK_LOG", "info,nk_sea=debug"}},
       {"init", "counted", "DEBUG", "nk_sea::x"},
       "formatted=1\n"},
      {"quieted target", {{"NK_LOG", "trace"}}, {"init", "counted", "INFO", "zenoh::api::session"}, "formatted=0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(probe(c.args, c.env).out, c.formatted);
  }
}

TEST(InstallTest, LinesFromManyThreadsStayWhole) {
  // A pipe keeps a write of up to 4096 bytes whole by itself; longer lines, here longer than the
  // pipe holds, only stay whole because the logger writes each under its lock.
  constexpr std::size_t kFiller = 80'000;
  // Four threads log 60 records each, so 240 lines are expected, each ending in 80,000 copies of
  // its thread's letter.
  const ProbeRun r = probe({"init", "threads", "4", "60", std::to_string(kFiller)});
  std::istringstream in(r.err);
  std::set<std::string> seen;
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    // "[INFO] probe: t<T> k<K> " followed by kFiller times the thread's letter.
    ASSERT_TRUE(line.starts_with("[INFO] probe: t")) << line.substr(0, 80);
    // Index 15 is just past "[INFO] probe: t", so sp ends the thread number and sp2 ends the
    // "k<K>" field.
    const std::size_t sp = line.find(' ', 15);
    const std::size_t sp2 = line.find(' ', sp + 1);
    ASSERT_NE(sp2, std::string::npos);
    const int t = std::stoi(line.substr(15, sp - 15));
    // The whole remainder is compared, so a line that was cut or that mixes letters from two
    // threads fails here.
    ASSERT_TRUE(line.substr(sp2 + 1) == std::string(kFiller, static_cast<char>('a' + t)))
        << "cut or mixed line of " << line.size() << " bytes: " << line.substr(0, 80);
    // Each "t<T> k<K>" key goes into the set, so 240 distinct keys show that no record was lost or
    // written twice.
    seen.insert(line.substr(15, sp2 - 15));
  }
  EXPECT_EQ(lines, 240);
  EXPECT_EQ(seen.size(), 240u);
}

TEST(InstallTest, ParentReadsBackAChildsTaggedLines) {
  Env env;
  // child_env's keys are turned into strings so that they fit the Env pairs that probe passes on.
  for (const auto& [k, v] : format::child_env("rat")) env.emplace_back(std::string(k), v);
  const ProbeRun r = probe({"init", "log", "WARN", "rat::bacon", "slow: 3 ms", "log", "INFO", "nk_sea::ship", "up",
                            "log", "ERROR", "rat", "down"},
                           env);
  std::istringstream in(r.err);
  std::vector<format::Record> got;
  for (std::string line; std::getline(in, line);) got.push_back(format::parse(line));
  ASSERT_EQ(got.size(), 3u);
  // The first record's target loses its "rat::" prefix, and its message keeps the ": " inside it.
  EXPECT_EQ(got[0], format::Record(format::LogLevel::Warn, "slow: 3 ms").with_source("rat").with_target("bacon"));
  EXPECT_EQ(got[1], format::Record(format::LogLevel::Info, "up").with_source("rat").with_target("nk_sea::ship"));
  // The target "rat" equals the label, so it is dropped and the parsed Record has no target at
  // all.
  EXPECT_EQ(got[2], format::Record(format::LogLevel::Error, "down").with_source("rat"));
}

}  // namespace
}  // namespace nk_log::testing
