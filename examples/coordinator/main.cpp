// The example coordinator: control commands on standard input (or, with --control FIFO, on a named
// pipe that writers may open and close as they like, none of their lines lost), one status line per event on standard
// output, log lines on standard error. Runs until "quit", SIGINT or SIGTERM; the end of standard input alone does not
// stop it, so it also runs as a child without any input.
#include "coordinator_program.hpp"

#include <nk_sea/logging.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex g_commands;  // one command at a time, and none once the program stops
bool g_stopped = false;

// Status lines go out from a thread of their own: a reader that falls behind (a test that reads the
// lines only now and then) must not stall the program's tasks once the pipe is full.
class StatusWriter {
 public:
  StatusWriter() : thread_([this] { run(); }) { thread_.detach(); }
  void push(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    cv_.notify_one();
  }
  // Waits until every line pushed so far is written.
  void flush() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return lines_.empty() && !writing_; });
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !lines_.empty(); });
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      writing_ = true;
      lock.unlock();
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      lock.lock();
      writing_ = false;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool writing_ = false;
  std::thread thread_;
};

// Runs the commands of `in` until it ends; false once "quit" has come.
bool run_commands(std::istream& in, nk_examples::coordinator::Program& program) {
  std::string line;
  while (std::getline(in, line)) {
    std::lock_guard lock(g_commands);
    if (g_stopped || !program.command(line)) return false;
  }
  return true;
}

// Opens the control pipe for reading and keeps a write end of it open in the program itself, so
// reads never see the end of input between two writers: a writer that opens the pipe just as the
// one before closes it writes into the same open pipe. (Reopening after each end of input would
// lose such a line: written into a pipe whose last reader is about to close it.) -1 after an error
// line.
int open_control_pipe(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // no wait for a writer
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    std::fprintf(stderr, "Error: cannot open control pipe '%s': %s\n", path.c_str(),
                 fd < 0 ? std::strerror(errno) : "not a named pipe");
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // Never closed: it lives as long as the process.
  if (::open(path.c_str(), O_WRONLY | O_CLOEXEC) < 0 || ::fcntl(fd, F_SETFL, 0) != 0) {
    std::fprintf(stderr, "Error: cannot hold control pipe '%s' open: %s\n", path.c_str(), std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

// Runs the commands of the control pipe; returns once "quit" has come or a read fails.
void run_control_pipe(int fd, nk_examples::coordinator::Program& program) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {  // cannot end while the program holds a write end; a failed read ends the program
      std::fprintf(stderr, "Error: reading control pipe: %s\n", n < 0 ? std::strerror(errno) : "end of input");
      return;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      std::lock_guard lock(g_commands);
      if (g_stopped || !program.command(std::string_view(pending).substr(start, end - start))) return;
    }
    pending.erase(0, start);
  }
}

}  // namespace

int main(int argc, char** argv) {
  nk_sea::init_logging();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string control;  // a named pipe to read commands from instead of standard input
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--control") {
      control = args[i + 1];
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      break;
    }
  }
  auto options = nk_examples::coordinator::parse_args(args);
  if (!options) {
    std::fprintf(stderr, "Error: %s\n", options.error().message.c_str());
    return 2;
  }

  // Blocked before any thread starts, so only the sigwait below takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Lives as long as the process: its thread may still be waiting when main returns.
  auto* status = new StatusWriter();
  auto started = nk_examples::coordinator::Program::start(std::move(options).value(),
                                                          [status](std::string_view line) { status->push(line); });
  if (!started) {
    status->flush();
    std::fprintf(stderr, "Error: %s\n", started.error().message.c_str());
    return 1;
  }
  auto& program = **started;

  std::thread reader([&program, control] {
    if (control.empty()) {
      if (run_commands(std::cin, program)) return;  // input ended: keep running until a signal
    } else if (const int fd = open_control_pipe(control); fd >= 0) {
      run_control_pipe(fd, program);
    }
    ::kill(::getpid(), SIGTERM);
  });
  reader.detach();  // may stay blocked in a read; the process ends without it

  int signal = 0;
  sigwait(&stop_signals, &signal);
  {
    std::lock_guard lock(g_commands);
    g_stopped = true;
    program.stop();
  }
  status->push("bye");
  status->flush();
  std::_Exit(0);
}
