/*
 * Tests the child-process helpers: run_child's capture of the output streams, its environment
 * edits, exit statuses and time limit; Child's line reading, stopping and moves; and entries that
 * run in a fresh copy of the test binary. The helper `running` reads a process's state from /proc
 * so that the tests can check that stopped processes are really gone, not left as zombies.
 */
#include "nk_testing/child.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "nk_testing/child_entry.hpp"
#include "nk_testing/wait.hpp"

namespace nk_testing {
namespace {

// Alive and not a zombie waiting to be reaped by whoever inherited it.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state letter comes two characters after the last ')', because the command name inside the
  // parentheses may itself contain ')'.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(Child, CapturesStandardErrorWhereAsked) {
  // "tty " reaches standard error only when it is a terminal, so only the Terminal case expects
  // it.
  const std::string script = "printf 'out\\n'; test -t 2 && printf 'tty ' >&2; printf 'err\\nmore' >&2";
  struct Case {
    const char* name;
    StderrTo to;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {.name = "pipe", .to = StderrTo::Pipe, .out = "out\n", .err = "err\nmore"},
      {.name = "file", .to = StderrTo::File, .out = "out\n", .err = "err\nmore"},
      {.name = "terminal, raw", .to = StderrTo::Terminal, .out = "out\n", .err = "tty err\nmore"},
      {.name = "merged", .to = StderrTo::Stdout, .out = "out\nerr\nmore", .err = ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildRun r = run_child({"sh", "-c", script}, {.stderr_to = c.to});
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Child, LargeOutputOnBothStreamsDoesNotStall) {
  // More than a pipe holds on each stream: reading only one of them would leave the child blocked.
  const ChildRun r = run_child({"sh", "-c", "head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero; echo end >&2"},
                               {.stderr_to = StderrTo::Pipe}, 20s);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.out.size(), 300000u);
  // 300000 zero bytes plus the 4 bytes of "end\n".
  EXPECT_EQ(r.err.size(), 300004u);
}

TEST(Child, EnvironmentRemovesThenSets) {
  ::setenv("NK_TESTING_X_ONE", "1", 1);
  ::setenv("NK_TESTING_X_TWO", "2", 1);
  ::setenv("NK_TESTING_GONE", "3", 1);
  ::setenv("NK_TESTING_KEPT", "4", 1);
  ::setenv("NK_TESTING_SET", "old", 1);
  const ChildRun r =
      run_child({"env"}, {.unset_env = {"NK_TESTING_X_*", "NK_TESTING_GONE"}, .set_env = {{"NK_TESTING_SET", "new"}}});
  std::map<std::string, std::string> seen;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("NK_TESTING_")) seen[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  }
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"NK_TESTING_KEPT", "4"}, {"NK_TESTING_SET", "new"}}));
  for (const char* v :
       {"NK_TESTING_X_ONE", "NK_TESTING_X_TWO", "NK_TESTING_GONE", "NK_TESTING_KEPT", "NK_TESTING_SET"}) {
    ::unsetenv(v);
  }
}

TEST(Child, ExitStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int status;
    std::string err_start;
  };
  const Case cases[] = {
      {.name = "exit code", .argv = {"sh", "-c", "exit 7"}, .status = 7, .err_start = ""},
      {.name = "signal", .argv = {"sh", "-c", "kill -TERM $$"}, .status = 128 + SIGTERM, .err_start = ""},
      {.name = "no such program",
       .argv = {"nk-testing-no-such-program"},
       .status = 127,
       .err_start = "nk_testing: cannot execute nk-testing-no-such-program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildRun r = run_child(c.argv, {.stderr_to = StderrTo::Pipe});
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
  }
}

TEST(Child, TimeLimitKillsIt) {
  const auto start = std::chrono::steady_clock::now();
  // exec makes sleep replace the shell, so the kill at 300 ms hits the sleeping process; a killed
  // run reports exit_code -1 but keeps the output read so far.
  const ChildRun r = run_child({"sh", "-c", "echo started; exec sleep 60"}, {}, 300ms);
  EXPECT_FALSE(r.finished);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Child, StoppingReachesWhatAWrapperStarted) {
  pid_t shell = -1;
  pid_t sleeper = -1;
  {
    // The shell starts sleep in the background and prints its pid, so the test can check that
    // stopping the shell also ends the grandchild.
    Child c({"sh", "-c", "sleep 60 & echo $!; wait"});
    shell = c.pid();
    const auto line = c.read_line();
    ASSERT_TRUE(line.has_value());
    sleeper = std::stoi(*line);
    ASSERT_TRUE(running(sleeper));
  }  // destroyed as on a failed assertion
  EXPECT_FALSE(running(shell));
  // Polled, because the orphaned sleeper may take a moment to die and be reaped.
  EXPECT_TRUE(wait_until([&] { return !running(sleeper); })) << "the wrapper's child outlived it";
}

TEST(Child, ReadsLinesWhileItRuns) {
  Child c({"sh", "-c", "echo one; echo 'READY port=1'; printf 'last'; exec sleep 60"});
  EXPECT_EQ(c.expect_line("READY"), "READY port=1");
  EXPECT_EQ(c.read_line(200ms), std::nullopt) << "a line without its newline is not complete while it runs";
  c.stop();
  // stop() ends the child with SIGKILL, which wait_exit reports as 128 + 9.
  EXPECT_EQ(c.wait_exit(), 128 + SIGKILL);
  EXPECT_EQ(c.read_line(), "last") << "at the end, the unterminated rest is the last line";
  EXPECT_EQ(c.read_line(), std::nullopt);
}

// A reader that drains a chatty child between other work polls it with no time to wait: what the
// child has written must still come, or its pipe fills and the child stalls or hoards its output.
TEST(Child, ZeroLimitTakesWhatIsAlreadyWritten) {
  Child c({"sh", "-c", "echo one; echo two; exec sleep 60"});
  std::vector<std::string> lines;
  EXPECT_TRUE(wait_until([&] {
    while (auto line = c.read_line(0ms)) lines.push_back(*line);
    return lines.size() == 2;
  }));
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
}

TEST(Child, MovedChildIsStoppedOnce) {
  std::vector<Child> ships;
  // Growing the vector moves the Child objects, and clear() destroys them; every pid must still
  // end up not running.
  for (int i = 0; i < 3; ++i) ships.emplace_back(std::vector<std::string>{"sleep", "60"});
  std::vector<pid_t> pids;
  for (const auto& s : ships) pids.push_back(s.pid());
  ships.clear();
  for (pid_t p : pids) EXPECT_FALSE(running(p));
}

// Prints each argument on its own line and exits with 7, so the test can check both the arguments
// and the status.
NK_TESTING_CHILD_ENTRY(echo_arguments) {
  for (const auto& a : args) std::printf("%s\n", a.c_str());
  return 7;
}

NK_TESTING_CHILD_ENTRY(throws) { throw std::runtime_error("on purpose"); }

TEST(ChildEntry, RunsInAFreshCopyOfTheBinary) {
  // "a b" must arrive as a single argument, not be split at the space.
  const ChildRun echoed = run_self("echo_arguments", {"a b", "c"}, {.stderr_to = StderrTo::Pipe});
  EXPECT_EQ(echoed.exit_code, 7);
  EXPECT_EQ(echoed.out, "a b\nc\n") << "no test ran beside the entry";

  const ChildRun unknown = run_self("no_such_entry", {}, {.stderr_to = StderrTo::Pipe});
  // An unknown entry name gives status 2; an entry that throws gives status 3 with the exception's
  // text.
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.err, "nk_testing: this binary has no child entry \"no_such_entry\"\n");

  const ChildRun thrown = run_self("throws", {}, {.stderr_to = StderrTo::Pipe});
  EXPECT_EQ(thrown.exit_code, 3);
  EXPECT_EQ(thrown.err, "nk_testing: child entry \"throws\" threw: on purpose\n");
}

}  // namespace
}  // namespace nk_testing
