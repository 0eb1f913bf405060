/*
 * Keeps a table of up to eight running child pids so that SIGINT, SIGTERM or SIGHUP can kill and
 * reap them before the driver ends by that same signal. Child adds its pid to the table when built
 * and takes it out in its destructor before stopping the process. Failures go through die, which
 * throws Fatal; expect_line and check_running name how a child ended by turning its exit code into
 * words.
 */
#include "children.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <csignal>

namespace nk_zenoh_bench {

namespace {

// The pids of running children, read by the signal handler (only async-signal-safe calls there).
std::array<volatile sig_atomic_t, 8> g_children{};

// Each watched pid is killed and reaped first; the default action is then restored and the signal
// raised again, so the driver ends by that signal.
void on_stop_signal(int sig) {
  for (auto& slot : g_children) {
    if (pid_t pid = slot; pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      slot = 0;
    }
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void watch(pid_t pid) {
  for (auto& slot : g_children) {
    if (slot == 0) {
      slot = pid;
      return;
    }
  }
  // Reached when eight children are already in the table.
  die("more child processes than the stop handler can hold");
}

void unwatch(pid_t pid) {
  for (auto& slot : g_children) {
    if (slot == pid) slot = 0;
  }
}

std::string ending(int exit_code) {
  if (exit_code < 0) return "is still running";
  // A code above 128 is read as 128 plus the signal number, so 137 gives "was killed by signal 9".
  if (exit_code > 128) return "was killed by signal " + std::to_string(exit_code - 128);
  return "exited with status " + std::to_string(exit_code);
}

}  // namespace

void die(const std::string& what) { throw Fatal(what); }

void install_stop_handlers() {
  struct sigaction sa{};
  sa.sa_handler = on_stop_signal;
  ::sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

Child::Child(std::string name, std::vector<std::string> argv) : name_(std::move(name)), child_(std::move(argv)) {
  watch(child_.pid());
}

Child::~Child() {
  unwatch(child_.pid());
  child_.stop();
}

std::string Child::expect_line(std::string_view prefix, std::chrono::milliseconds limit) {
  if (auto line = child_.expect_line(prefix, limit)) return *line;
  // Waits up to one second for the child to exit; a negative code from wait_exit yields "is still
  // running".
  die(name_ + " gave no \"" + std::string(prefix) + "\" line: it " + ending(child_.wait_exit(std::chrono::seconds(1))));
}

void Child::check_running() {
  // A zero wait only polls: a negative code means the child is still running, so nothing happens.
  if (int code = child_.wait_exit(std::chrono::milliseconds(0)); code >= 0) die(name_ + " " + ending(code));
}

}  // namespace nk_zenoh_bench
