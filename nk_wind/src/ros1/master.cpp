/*
 * Parses the master URI and probes the master over plain non-blocking sockets before roscpp is
 * involved. `master_answers` tries each resolved address with an XML-RPC getPid call over HTTP/1.0
 * and accepts the first well-formed, fault-free 200 reply. `refuses_connections` tells a host
 * whose every address actively refuses from one that is only slow. Each shares one deadline across
 * all addresses, though name resolution itself is not bounded by it.
 */
#include <nk_wind/ros1/master.hpp>

#include <nk_log/escape.hpp>

#include <fmt/format.h>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>

namespace nk_wind::ros1 {
namespace {

// The host ends at the first ':', so an IPv6 literal cannot pass: "[::1]" leaves host "[", which
// fails here, and "::1" leaves an empty host.
bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

nk::Result<MasterUri> parse(std::string_view uri) {
  constexpr std::string_view kScheme = "http://";
  if (!uri.starts_with(kScheme)) return nk::err("it does not start with {}", kScheme);
  std::string_view rest = uri.substr(kScheme.size());
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return nk::err("it names no port");
  const std::string_view host = rest.substr(0, colon);
  if (host.empty()) return nk::err("it names no host");
  for (char c : host) {
    if (!host_char(c)) return nk::err("its host has a character that no host name has");
  }
  std::string_view port_text = rest.substr(colon + 1);
  if (const auto slash = port_text.find('/'); slash != std::string_view::npos) port_text = port_text.substr(0, slash);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // This rejects "", "0", "65536" and "113x". For "113x", from_chars stops at the 'x', so `end`
  // falls short of the text's end. The range check comes before the narrowing cast below.
  if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0 ||
      port > 65535) {
    return nk::err("its port is not a number from 1 to 65535");
  }
  return MasterUri{.host = std::string(host), .port = static_cast<std::uint16_t>(port)};
}

// A socket closed on every path.
class Fd {
 public:
  // A negative value, as a failed `::socket` returns, is never closed. Copying is deleted so that
  // each descriptor is closed exactly once.
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

using Clock = std::chrono::steady_clock;

// Waits for `events` on `fd` until `deadline`; false on time-out or error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  // The time left is recomputed on each pass, so a poll interrupted by a signal resumes with what
  // remains. Less than a millisecond left counts as expired.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    return n == 1 && (p.revents & events) != 0;
  }
}

// An immediate connect returns at once. On EINPROGRESS, the outcome is known once the socket
// becomes writable, and SO_ERROR then holds it (0 means connected).
bool connect_before(int fd, const addrinfo& ai, Clock::time_point deadline) {
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) return true;
  if (errno != EINPROGRESS) return false;
  if (!wait_for(fd, POLLOUT, deadline)) return false;
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

bool send_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!wait_for(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an error here instead of a SIGPIPE. A
    // partial send advances `data` and loops.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the end of an XML-RPC response, the peer's close or the deadline.
std::string receive(int fd, Clock::time_point deadline) {
  constexpr std::size_t kLimit = 64 * 1024;  // a getPid reply is a few hundred bytes
  std::string got;
  char buf[4096];
  // The loop stops at the closing tag, at 64 KiB, on the peer's close, on an error or at the
  // deadline. Whatever arrived is returned for `is_xmlrpc_reply` to judge.
  while (got.size() < kLimit && got.find("</methodResponse>") == std::string::npos) {
    if (!wait_for(fd, POLLIN, deadline)) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

bool is_xmlrpc_reply(std::string_view reply) {
  const auto line_end = reply.find("\r\n");
  // A master that answers with a fault, or with anything other than a 200 status, counts as not
  // answering.
  if (!reply.starts_with("HTTP/1.") || line_end == std::string_view::npos) return false;
  const std::string_view status = reply.substr(0, line_end);
  return status.find(" 200") != std::string_view::npos && reply.find("<methodResponse>") != std::string_view::npos &&
         reply.find("</methodResponse>") != std::string_view::npos && reply.find("<fault>") == std::string_view::npos;
}

std::string get_pid_request(const MasterUri& master) {
  constexpr std::string_view kBody =
      "<?xml version=\"1.0\"?><methodCall><methodName>getPid</methodName><params><param><value><string>"
      "/nerok_master_probe</string></value></param></params></methodCall>";
  return fmt::format(
      "POST / HTTP/1.0\r\nHost: {}:{}\r\nUser-Agent: nerok\r\nContent-Type: text/xml\r\nContent-Length: {}\r\n\r\n{}",
      master.host, master.port, kBody.size(), kBody);
}

using AddressList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// The stream addresses of `server`'s host and port; empty when the name does not resolve.
AddressList resolve(const MasterUri& server) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(server.port);
  if (::getaddrinfo(server.host.c_str(), port.c_str(), &hints, &found) != 0)
    return AddressList(nullptr, &::freeaddrinfo);
  return AddressList(found, &::freeaddrinfo);
}

}  // namespace

nk::Result<MasterUri> parse_master_uri(std::string_view uri) {
  auto r = parse(uri);
  // The URI comes from outside and ends up on the relay's error line: escaped, it cannot forge one.
  if (!r.ok()) {
    return nk::err_of(nk::ErrorKind::Invalid, "Invalid ROS_MASTER_URI \"{}\": {}", nk::log::escaped(uri), r.error());
  }
  return r;
}

// One deadline covers every address, so trying several does not multiply the timeout. An address
// that cannot be connected or written, or that gives no valid reply, only moves the loop on to the
// next.
bool master_answers(const MasterUri& master, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const auto list = resolve(master);
  if (!list) return false;
  const std::string request = get_pid_request(master);
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.get() < 0) continue;
    if (!connect_before(fd.get(), *ai, deadline)) continue;
    if (!send_all(fd.get(), request, deadline)) continue;
    if (is_xmlrpc_reply(receive(fd.get(), deadline))) return true;
  }
  return false;
}

// Returns true only when every address refused, either at once or through SO_ERROR after a pending
// connect. An unresolved name, an accepted connection, a socket failure, a time-out or any other
// error gives false.
bool refuses_connections(const MasterUri& server, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const auto list = resolve(server);
  if (!list) return false;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.get() < 0) return false;
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) return false;
    if (errno == ECONNREFUSED) continue;
    if (errno != EINPROGRESS) return false;
    if (!wait_for(fd.get(), POLLOUT, deadline)) return false;  // no answer yet: it may be busy
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != ECONNREFUSED) return false;
  }
  return true;
}

std::optional<std::string> missing_host_address(const char* ros_hostname, const char* ros_ip) {
  // ROS_HOSTNAME takes precedence: when it is set and not empty, ROS_IP is not examined even if it
  // is empty. When neither is set, no reason is returned.
  if (ros_hostname != nullptr) {
    if (*ros_hostname == '\0') return "ROS_HOSTNAME is set but empty";
    return std::nullopt;
  }
  if (ros_ip != nullptr && *ros_ip == '\0') return "ROS_IP is set but empty";
  return std::nullopt;
}

}  // namespace nk_wind::ros1
