// Child processes of a test: started with a chosen environment and a chosen kind of standard error,
// read from while they run or collected when they end, and always stopped by their process id.
//
// Rules:
// - a Child owns its process: its destructor kills it (SIGKILL to the process group it leads, so
//   a shell wrapper's own children go too) and reaps it, also when the test failed or threw;
// - the process is also killed by the kernel if the thread that started it exits first
//   (PR_SET_PDEATHSIG), so a test runner killed on a time-out leaves nothing behind; start a child
//   from a thread that outlives it;
// - standard output is always on a pipe the Child reads; standard error goes where ChildOptions
//   says (inherited by default, so it lands in the test's own output);
// - a Child may be moved (into a vector of ships, say); one thread uses a Child at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nk_testing {

using namespace std::chrono_literals;

enum class StderrTo {
  Inherit,   // the test's own standard error
  Pipe,      // captured through a pipe
  File,      // captured through an unlinked temporary file (a regular file, not a stream)
  Terminal,  // captured through a pseudo-terminal in raw mode (bytes pass unchanged)
  Stdout,    // merged into standard output, in the order written (2>&1)
};

struct ChildOptions {
  // Variables removed from the test's environment; a name ending in '*' removes every variable
  // starting with what comes before it ("NK_LOG*").
  std::vector<std::string> unset_env = {};
  // Variables added or replaced after the removals.
  std::vector<std::pair<std::string, std::string>> set_env = {};
  StderrTo stderr_to = StderrTo::Inherit;
};

// What a finished child left behind.
struct ChildRun {
  bool finished = false;  // exited on its own within the time limit (else it was killed)
  int exit_code = -1;     // exit status, or 128 + signal number; -1 when not finished
  std::string out;        // standard output
  std::string err;        // standard error, when captured
};

class Child {
 public:
  // Starts argv[0] (searched in PATH when it has no '/') with the rest as arguments.
  // Throws std::runtime_error when the process cannot be started; a program that cannot be
  // executed makes the child exit with status 127 after a line on its standard error.
  explicit Child(std::vector<std::string> argv, ChildOptions options = {});
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;  // stops the process this one held first
  ~Child();

  pid_t pid() const { return pid_; }

  // The next line of standard output (without its newline); nullopt at end of output or time-out.
  // A limit of 0 takes what the child has already written without waiting.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = 10s);
  // Reads lines until one starts with `prefix` and returns it; the lines before it are dropped.
  std::optional<std::string> expect_line(std::string_view prefix, std::chrono::milliseconds limit = 10s);

  // Reads standard output and the captured standard error until both end (the child and whatever
  // inherited them closed them). False on time-out.
  bool read_to_end(std::chrono::milliseconds limit = 30s);
  // Standard output read so far and not yet returned by read_line.
  const std::string& out() const { return out_; }
  // Captured standard error so far (for StderrTo::File: the whole file as it is now).
  std::string err() const;

  // Waits for the child to exit: its exit status (128 + signal number when killed by one), or -1 on
  // time-out (it keeps running until stop() or the destructor).
  int wait_exit(std::chrono::milliseconds limit = 10s);
  // Kills the child's process group by its process id and reaps the child; safe to call again.
  void stop();

 private:
  // Reads whatever the captured outputs have within `timeout_ms`; false when nothing is left open.
  bool pump(int timeout_ms);
  // Standard error is captured on a pipe or terminal that must be read as it comes.
  bool err_is_stream() const { return stderr_to_ == StderrTo::Pipe || stderr_to_ == StderrTo::Terminal; }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int exit_code_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;  // read end of the captured standard error, -1 when inherited
  StderrTo stderr_to_ = StderrTo::Inherit;
  std::string out_;
  std::string err_;
};

// Runs a child to its end and collects both outputs. A child still running after `limit` is killed
// and reported with finished = false.
ChildRun run_child(std::vector<std::string> argv, ChildOptions options = {}, std::chrono::milliseconds limit = 30s);

// The path of the running executable (/proc/self/exe). Throws std::runtime_error if unreadable.
std::string self_exe();

}  // namespace nk_testing
