// Helpers of the binding's tests: loopback configurations on free ports, waiting, child processes,
// a blocking query.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nk_zenoh/zenoh.hpp"

namespace nkz_test {

using namespace std::chrono_literals;
namespace z = nk::zenoh;

// A TCP port on 127.0.0.1 that was free a moment ago (the kernel's pick for port 0).
inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline std::string endpoint(int port) { return "tcp/127.0.0.1:" + std::to_string(port); }

// A router listening on 127.0.0.1:port, multicast scouting and gossip off. `scouting/delay` 0: a
// router otherwise sleeps 500 ms in its opening, waiting for scouting that is off anyway.
inline std::string router_json5(int port) {
  return "{mode:\"router\",scouting:{delay:0,multicast:{enabled:false},gossip:{enabled:false}},listen:{endpoints:[\"" +
         endpoint(port) + "\"]}}";
}

// A peer (or client) connecting to 127.0.0.1:port, multicast scouting off, listening nowhere (a
// peer's default would listen on every interface). The opening returns once the connection is made
// (a peer waits up to `scouting/delay` for it; 200 ms here).
inline std::string connect_json5(int port, std::string_view mode = "peer") {
  return "{mode:\"" + std::string(mode) +
         "\",scouting:{delay:200,multicast:{enabled:false},gossip:{enabled:false}},listen:{endpoints:[]},"
         "connect:{endpoints:[\"" +
         endpoint(port) + "\"]}}";
}

inline z::Session open_or_die(const std::string& json5) {
  auto cfg = z::Config::from_json5(json5);
  if (!cfg) throw std::runtime_error("config: " + cfg.error().message);
  auto s = z::Session::open(std::move(*cfg));
  if (!s) throw std::runtime_error("open: " + s.error().message);
  return std::move(*s);
}

// Polls `pred` every 10 ms until it holds or `limit` passes; returns its last value.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The replies of one query, collected until on_done.
struct GetResult {
  std::optional<nk::Error> error;  // get() itself failed
  std::vector<z::Reply> replies;
  bool done = false;               // on_done ran
  int done_calls = 0;
  std::chrono::milliseconds elapsed{0};
};

inline GetResult get_blocking(const z::Session& s, std::string_view key, const z::GetOptions& options,
                              std::chrono::milliseconds limit = 10000ms) {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::vector<z::Reply> replies;
    int done = 0;
  };
  auto shared = std::make_shared<Shared>();
  auto t0 = std::chrono::steady_clock::now();
  auto r = s.get(
      key, options,
      [shared](z::Reply reply) {
        std::lock_guard lock(shared->m);
        shared->replies.push_back(std::move(reply));
      },
      [shared] {
        std::lock_guard lock(shared->m);
        shared->done++;
        shared->cv.notify_all();
      });
  GetResult out;
  if (!r) out.error = r.error();
  std::unique_lock lock(shared->m);
  shared->cv.wait_for(lock, limit, [&] { return shared->done > 0; });
  out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  out.replies = shared->replies;
  out.done = shared->done > 0;
  out.done_calls = shared->done;
  return out;
}

// A child process with its standard output on a pipe, killed (by its process id) and reaped when
// this object goes, also when a test fails.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      for (const auto& e : extra_env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  pid_t pid() const { return pid_; }

  // The next line of standard output (without newline), or nullopt at end of file or time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = 10000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n <= 0) continue;
      char buf[4096];
      ssize_t got = ::read(out_, buf, sizeof buf);
      if (got <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<size_t>(got));
    }
  }

  // Reads lines until one starts with `prefix`; returns it.
  std::optional<std::string> expect_line(std::string_view prefix, std::chrono::milliseconds limit = 10000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = read_line(left);
      if (!line) return std::nullopt;
      if (line->rfind(prefix, 0) == 0) return line;
    }
  }

  // Waits for the child to exit; its exit status, or -1 on time-out (then it is killed later).
  int wait_exit(std::chrono::milliseconds limit = 10000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string buffer_;
};

}  // namespace nkz_test
