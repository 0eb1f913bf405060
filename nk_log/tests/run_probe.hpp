// Starts the probe program in a fresh process with a chosen environment and a chosen kind of
// standard error (pipe, file or pseudo-terminal), and collects what it writes.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace nk_log::testing {

enum class StderrTo { Pipe, File, Terminal };

struct ProbeRun {
  bool finished = false;  // exited on its own within the time limit
  int exit_code = -1;
  std::string out;
  std::string err;
};

using Env = std::vector<std::pair<std::string, std::string>>;

inline std::string read_file(int fd) {
  std::string s;
  char buf[4096];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

// Runs `program` with `args`; the environment is this process's without any logging variable,
// plus `env`. The child is killed by its id if it outlives `limit`.
inline ProbeRun run_probe(const std::string& program, const std::vector<std::string>& args, const Env& env,
                          StderrTo to, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  ProbeRun run;
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view kv(*e);
    const std::string_view name = kv.substr(0, kv.find('='));
    if (name.starts_with("NK_LOG") || name == "RUST_LOG") continue;
    env_strings.emplace_back(kv);
  }
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return run;
  }
  int err_read = -1, err_write = -1;
  if (to == StderrTo::Pipe) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return run;
    }
    err_read = p[0];
    err_write = p[1];
  } else if (to == StderrTo::File) {
    char path[] = "/tmp/nk_log_probe_XXXXXX";
    err_write = ::mkstemp(path);
    if (err_write < 0) {
      ADD_FAILURE() << "mkstemp: " << std::strerror(errno);
      return run;
    }
    ::unlink(path);
    err_read = ::dup(err_write);
  } else {
    // Raw mode: the terminal passes bytes through unchanged (no "\n" -> "\r\n").
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&err_read, &err_write, nullptr, &raw, nullptr) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
      return run;
    }
  }

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_write, STDERR_FILENO);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  if (to != StderrTo::File) ::close(err_write);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    ::close(out_pipe[0]);
    ::close(err_read);
    if (to == StderrTo::File) ::close(err_write);
    return run;
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool out_open = true, err_open = to != StderrTo::File;
  char buf[4096];
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_read : -1, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) {
      const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
      if (n > 0) run.out.append(buf, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR) out_open = false;
    }
    if (fds[1].revents != 0) {
      // A terminal reports the end of its last writer with EIO rather than end of file.
      const ssize_t n = ::read(err_read, buf, sizeof buf);
      if (n > 0) run.err.append(buf, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR) err_open = false;
    }
  }
  int status = 0;
  if (out_open || err_open) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "probe did not finish in time and was killed";
  } else {
    ::waitpid(pid, &status, 0);
    run.finished = true;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  if (to == StderrTo::File) {
    run.err = read_file(err_write);
    ::close(err_write);
  }
  ::close(out_pipe[0]);
  ::close(err_read);
  return run;
}

}  // namespace nk_log::testing
