/*
 * Starts a program with fork and execve, with its standard output on a pipe and its standard error
 * wired as the options ask, and keeps the read ends in the Child. Everything the forked process
 * needs (environment, program path, pointer arrays, capture descriptors) is prepared before fork,
 * so the forked side only makes async-signal-safe calls. pump polls the output pipe and a streamed
 * error descriptor and appends to out_ and err_; read_line, expect_line, read_to_end and wait_exit
 * all drive it against a deadline. stop kills and reaps once and marks reaped_, so wait_exit, a
 * later stop and the destructor never wait again, and run_child chains read_to_end, wait_exit and
 * stop.
 */
#include "nk_testing/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

// The process's own environment, copied and filtered into the child's.
extern char** environ;

namespace nk_testing {
namespace {

std::runtime_error os_error(const std::string& what) {
  return std::runtime_error("nk_testing: " + what + ": " + std::strerror(errno));
}

// A trailing '*' makes a prefix match: "NK_LOG*" removes NK_LOG and NK_LOG_LEVEL, and a lone "*"
// has an empty prefix and removes every variable; any other entry must equal the name exactly.
bool removed(std::string_view name, const std::vector<std::string>& unset) {
  for (const auto& u : unset) {
    if (!u.empty() && u.back() == '*') {
      if (name.starts_with(std::string_view(u).substr(0, u.size() - 1))) return true;
    } else if (name == u) {
      return true;
    }
  }
  return false;
}

// A variable named in set_env is dropped from the copy and added again at the end, so it never
// keeps its old value: PATH=/a in the environment with set_env {PATH, /b} gives only PATH=/b,
// after all the kept variables.
std::vector<std::string> child_environment(const ChildOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view kv(*e);
    // An entry without '=' uses its whole text as the name.
    const std::string_view name = kv.substr(0, kv.find('='));
    if (removed(name, options.unset_env)) continue;
    bool replaced = false;
    for (const auto& [k, v] : options.set_env) replaced = replaced || name == k;
    if (!replaced) env.emplace_back(kv);
  }
  for (const auto& [k, v] : options.set_env) env.push_back(k + "=" + v);
  return env;
}

// The search execvp would do in the child, done before fork: between fork and exec only
// async-signal-safe calls are allowed, and the test process has threads.
std::string resolve(const std::string& program, const std::vector<std::string>& env) {
  // A name with a slash is used as given, relative to the current directory when it does not start
  // with one.
  if (program.find('/') != std::string::npos) return program;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  // The child's environment decides, not the test's; without PATH the default list above is
  // searched.
  for (const auto& kv : env) {
    if (kv.starts_with("PATH=")) path = kv.substr(5);
  }
  // An empty field (leading, trailing or doubled ':') means the current directory: for PATH
  // "/bin:" the loop tries /bin/prog, then reaches start == size and tries ./prog, then stops.
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const std::string dir = end == start ? "." : path.substr(start, end - start);
    const std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return program;  // exec fails with ENOENT and the child says so
}

// A child killed by SIGKILL (signal 9) gives 137; any other kind of status gives -1.
int status_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Resets to -1 so a second close does nothing; -1 is the closed mark that pump, read_line and
// read_to_end test.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// One read from a ready descriptor into `into`; closes it at end of file or on an error.
void read_some(int& fd, std::string& into) {
  char buf[4096];
  // An interrupted read leaves the descriptor open for the next poll; end of file or any other
  // error closes it, which ends that stream for the reading loops.
  const ssize_t got = ::read(fd, buf, sizeof buf);
  if (got > 0) {
    into.append(buf, static_cast<std::size_t>(got));
  } else if (got == 0 || errno != EINTR) {
    close_fd(fd);
  }
}

// Rounds down to whole milliseconds and clamps to 0..INT_MAX for poll; 0 means less than a
// millisecond is left, which the loops treat as the deadline passed.
int millis_left(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

}  // namespace

// args and envp point into the strings of argv and env, which live until the constructor returns,
// past fork and execve.
Child::Child(std::vector<std::string> argv, ChildOptions options) : stderr_to_(options.stderr_to) {
  if (argv.empty()) throw std::invalid_argument("nk_testing: Child needs a command");
  std::vector<std::string> env = child_environment(options);
  const std::string program = resolve(argv[0], env);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Every descriptor made here is close-on-exec; only the copies dup2 puts on 1 and 2 survive into
  // the program.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw os_error("pipe");
  // The child's end of the error capture; the parent closes its copy after fork so end of file can
  // arrive.
  int err_write = -1;
  switch (stderr_to_) {
    case StderrTo::Inherit:
    case StderrTo::Stdout:
      break;
    case StderrTo::Pipe: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) {
        const auto e = os_error("pipe");
        close_fd(out[0]);
        close_fd(out[1]);
        throw e;
      }
      err_fd_ = p[0];
      err_write = p[1];
      break;
    }
    case StderrTo::File: {
      // The file is unlinked at once, so it disappears with its last descriptor; err_fd_ is a
      // second descriptor on the same open file, kept here for err().
      char path[] = "/tmp/nk_testing_stderr_XXXXXX";
      err_write = ::mkostemp(path, O_CLOEXEC);
      if (err_write >= 0) {
        ::unlink(path);
        err_fd_ = ::fcntl(err_write, F_DUPFD_CLOEXEC, 0);
      }
      break;
    }
    case StderrTo::Terminal: {
      termios raw{};
      ::cfmakeraw(&raw);  // no "\n" -> "\r\n": the bytes arrive as written
      // The master end stays here as err_fd_; the slave becomes the child's standard error, so the
      // program sees a terminal there.
      if (::openpty(&err_fd_, &err_write, nullptr, &raw, nullptr) == 0) {
        ::fcntl(err_fd_, F_SETFD, FD_CLOEXEC);
        ::fcntl(err_write, F_SETFD, FD_CLOEXEC);
      } else {
        err_fd_ = err_write = -1;
      }
      break;
    }
  }
  // The error is built before the closes below, which could change errno.
  const bool wants_err_fd =
      stderr_to_ == StderrTo::Pipe || stderr_to_ == StderrTo::File || stderr_to_ == StderrTo::Terminal;
  if (wants_err_fd && (err_fd_ < 0 || err_write < 0)) {
    const auto e = os_error("standard error capture");
    close_fd(out[0]);
    close_fd(out[1]);
    close_fd(err_fd_);
    close_fd(err_write);
    throw e;
  }

  // Taken before fork: if the parent died before PR_SET_PDEATHSIG took effect, getppid no longer
  // returns it and the child exits with 127 instead of running unwatched.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Its own process group, so stop() also reaches what a wrapper (sh, unshare) starts; killed
    // with the thread that started it, so a test runner killed on a time-out leaves nothing behind.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out[1], STDOUT_FILENO);
    if (stderr_to_ == StderrTo::Stdout) ::dup2(out[1], STDERR_FILENO);
    // err_write is -1 for Inherit and Stdout, so standard error is left as inherited or keeps the
    // pipe just set.
    if (err_write >= 0) ::dup2(err_write, STDERR_FILENO);
    ::execve(program.c_str(), args.data(), envp.data());
    // After a failed execve only write and _exit are used; program was built before fork.
    const char prefix[] = "nk_testing: cannot execute ";
    (void)!::write(STDERR_FILENO, prefix, sizeof prefix - 1);
    (void)!::write(STDERR_FILENO, program.data(), program.size());
    (void)!::write(STDERR_FILENO, "\n", 1);
    ::_exit(127);
  }
  // The parent's copies of the write ends are closed on success and failure alike, so end of file
  // arrives once the child and what it started close theirs.
  const auto fork_error = pid_ < 0 ? std::optional(os_error("fork")) : std::nullopt;
  close_fd(out[1]);
  close_fd(err_write);
  out_fd_ = out[0];
  if (fork_error) {
    close_fd(out_fd_);
    close_fd(err_fd_);
    throw *fork_error;
  }
}

// The moved-from Child gets pid -1 and closed descriptors, so its destructor's stop and closes do
// nothing.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      exit_code_(other.exit_code_),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      stderr_to_(other.stderr_to_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

// The held process is killed and reaped before the other's is taken over, so none is left without
// an owner.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    stop();
    close_fd(out_fd_);
    close_fd(err_fd_);
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = other.reaped_;
    exit_code_ = other.exit_code_;
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
    stderr_to_ = other.stderr_to_;
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
  }
  return *this;
}

Child::~Child() {
  stop();
  close_fd(out_fd_);
  close_fd(err_fd_);
}

void Child::stop() {
  // pid_ <= 0 covers a moved-from Child; reaped_ a child already collected, whose process id may
  // since belong to another process.
  if (pid_ <= 0 || reaped_) return;
  ::kill(-pid_, SIGKILL);  // the group it leads...
  ::kill(pid_, SIGKILL);   // ...and the child itself, in case it had not made that group yet
  int status = 0;
  // Blocks until the child is collected, retrying when a signal interrupts the wait.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  exit_code_ = status_code(status);
}

// Returns true whenever a stream is still open, even when poll timed out, so callers loop on their
// own deadline; with nothing open it sleeps the timeout so wait_exit's loop does not spin. A File
// capture is never polled: a regular file is always readable and err() reads it on demand.
bool Child::pump(int timeout_ms) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_is_stream() ? err_fd_ : -1, POLLIN, 0}};
  if (fds[0].fd < 0 && fds[1].fd < 0) {
    if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return false;
  }
  // poll ignores a negative descriptor, so one stream may end while the other is still read.
  const int n = ::poll(fds, 2, timeout_ms);
  if (n <= 0) return true;
  if (fds[0].revents != 0) read_some(out_fd_, out_);
  // A terminal reports the end of its last writer with EIO rather than end of file: read_some
  // closes on any error.
  if (fds[1].revents != 0) read_some(err_fd_, err_);
  return true;
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The pipe is looked at at least once, also with no time left: a limit of 0 takes what is there.
  bool looked = false;
  for (;;) {
    // With "a\nb" buffered and the pipe closed, calls return "a", then "b", then nullopt.
    const auto nl = out_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_.substr(0, nl);
      out_.erase(0, nl + 1);
      return line;
    }
    if (out_fd_ < 0) {
      if (out_.empty()) return std::nullopt;
      return std::exchange(out_, {});  // the last line had no newline
    }
    const int left = millis_left(deadline);
    // With a limit of 0, left is 0 at once: pump(0) polls without blocking, and the buffer is
    // checked once more before nullopt.
    if (left == 0 && looked) return std::nullopt;
    pump(left);
    looked = true;
  }
}

// Each read_line gets only what is left of the overall limit, so dropped lines do not extend it.
std::optional<std::string> Child::expect_line(std::string_view prefix, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const int left = millis_left(deadline);
    if (left == 0) return std::nullopt;
    auto line = read_line(std::chrono::milliseconds(left));
    if (!line) return std::nullopt;
    if (line->starts_with(prefix)) return line;
  }
}

// For a File capture only standard output is waited for.
bool Child::read_to_end(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out_fd_ >= 0 || (err_is_stream() && err_fd_ >= 0)) {
    const int left = millis_left(deadline);
    if (left == 0) return false;
    pump(left);
  }
  return true;
}

// Reads from offset 0 with pread on every call, so nothing is consumed and the file offset shared
// with the child does not matter.
std::string Child::err() const {
  if (stderr_to_ != StderrTo::File) return err_;
  std::string s;
  char buf[4096];
  off_t at = 0;
  for (ssize_t n; err_fd_ >= 0 && (n = ::pread(err_fd_, buf, sizeof buf, at)) > 0; at += n) {
    s.append(buf, static_cast<std::size_t>(n));
  }
  return s;
}

// A moved-from Child gives -1, as on a time-out.
int Child::wait_exit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  if (reaped_) return exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      exit_code_ = status_code(status);
      return exit_code_;
    }
    // The exit is checked at least every 10 ms, while the outputs are drained in between.
    const int left = millis_left(deadline);
    if (left == 0) return -1;
    // Keep draining the outputs meanwhile: a child blocked on a full pipe would never exit.
    pump(std::min(left, 10));
  }
}

// One deadline covers reading and waiting; after the outputs end the exit gets whatever is left
// but at least 1 s, so outputs closed right at the deadline still leave time to exit.
ChildRun run_child(std::vector<std::string> argv, ChildOptions options, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Child child(std::move(argv), std::move(options));
  ChildRun run;
  if (child.read_to_end(limit)) {
    const int left = millis_left(deadline);
    run.exit_code = child.wait_exit(std::chrono::milliseconds(std::max(left, 1000)));
    run.finished = run.exit_code >= 0;
  }
  if (!run.finished) {
    child.stop();
    // A killed run reports -1 rather than the 128 + signal number that stop recorded.
    run.exit_code = -1;
  }
  run.out = child.out();
  run.err = child.err();
  return run;
}

std::string self_exe() {
  char path[4096];
  // readlink does not end the text with a null byte; its count gives the length, and 0 or less is
  // an error.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) throw os_error("readlink /proc/self/exe");
  return std::string(path, static_cast<std::size_t>(n));
}

}  // namespace nk_testing
