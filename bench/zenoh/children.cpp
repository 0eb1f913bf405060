#include "children.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nk_zenoh_bench {

namespace {

using Clock = std::chrono::steady_clock;

// The pids of running children, read by the signal handler (only async-signal-safe calls there).
std::array<volatile sig_atomic_t, 16> g_children{};

void stop_all_children() noexcept {
  for (auto& slot : g_children) {
    pid_t pid = slot;
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      slot = 0;
    }
  }
}

void on_stop_signal(int sig) {
  stop_all_children();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void remember(pid_t pid) {
  for (auto& slot : g_children) {
    if (slot == 0) {
      slot = pid;
      return;
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  die("too many child processes");
}

void forget(pid_t pid) {
  for (auto& slot : g_children) {
    if (slot == pid) slot = 0;
  }
}

std::string exit_text(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return "was killed by signal " + std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) + ")";
  return "ended";
}

}  // namespace

void die(const std::string& what) {
  std::fprintf(stderr, "nk_zenoh_bench: %s\n", what.c_str());
  std::fflush(stdout);
  stop_all_children();
  std::exit(1);
}

void install_stop_handlers() {
  struct sigaction sa{};
  sa.sa_handler = on_stop_signal;
  ::sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

Child::Child(std::string name, const std::vector<std::string>& argv) : name_(std::move(name)) {
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) die("pipe: " + name_);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) die("fork: " + name_);
  if (pid == 0) {
    // Dies with the driver, even when the driver is killed outright.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::signal(SIGPIPE, SIG_DFL);  // an ignored signal would stay ignored across exec
    ::dup2(to_child[0], STDIN_FILENO);
    ::dup2(from_child[1], STDOUT_FILENO);
    ::execv(args[0], args.data());
    std::fprintf(stderr, "nk_zenoh_bench: cannot start %s: %s\n", args[0], std::strerror(errno));
    ::_exit(127);
  }
  pid_ = pid;
  remember(pid);
  ::close(to_child[0]);
  ::close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
}

Child::~Child() { stop(); }

std::string Child::read_line(std::chrono::milliseconds limit, Child* partner) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p[2] = {{.fd = out_, .events = POLLIN, .revents = 0},
                   {.fd = partner ? partner->out_ : -1, .events = POLLIN, .revents = 0}};
    int ready = left.count() > 0 ? ::poll(p, 2, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) die(name_ + " said nothing for " + std::to_string(limit.count() / 1000) + " s");
    if (ready < 0) die(std::string("poll: ") + std::strerror(errno));
    if (p[1].revents != 0) partner->take_output();
    if (p[0].revents != 0) take_output();
  }
}

void Child::take_output() {
  char buf[512];
  ssize_t n;
  do {
    n = ::read(out_, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    forget(pid_);
    pid_ = -1;
    die(name_ + " " + exit_text(status));
  }
  pending_.append(buf, static_cast<std::size_t>(n));
}

void Child::write_line(const std::string& line) {
  std::string text = line + "\n";
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("cannot write to " + name_ + ": " + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
}

void Child::stop() noexcept {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    forget(pid_);
    pid_ = -1;
  }
  for (int* fd : {&in_, &out_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    die("cannot bind a port on 127.0.0.1");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace nk_zenoh_bench
