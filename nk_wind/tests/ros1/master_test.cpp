/*
 * Tests the master-side helpers: parse_master_uri turning ROS_MASTER_URI into a host and port or
 * an Invalid error with a fixed message, missing_host_address checking ROS_HOSTNAME and ROS_IP,
 * and master_answers probing a master within a time bound. The probe cases run against FakeMaster,
 * a one-connection loopback server that hands back a canned reply. FakeMaster binds and learns its
 * port before its serving thread starts, and its destructor shuts the listening socket before
 * joining that thread.
 */
#include <nk_wind/ros1/master.hpp>

#include <nk_testing/port.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace nk_wind::ros1::testing {
namespace {

// Each case gives the expected ok flag and then either the parsed host and port or the reason that
// follows the fixed message prefix. A path after the port is accepted, and a leading zero is read
// as decimal, so 011311 gives 11311. Values past 65535 are refused even where they would wrap to a
// small port.
TEST(MasterUri, Parse) {
  struct Case {
    std::string_view uri;
    bool ok;
    MasterUri want;
    std::string_view reason;
    // Only the last two cases set this: there the control characters appear escaped in the
    // message, as \n and \x1b.
    std::string_view shown = {};  // the URI as the error writes it, when it differs
  };
  // A host of 64 KiB is accepted as it stands, so the parse puts no limit on host length.
  const std::string kLongHost = "http://" + std::string(64 * 1024, 'a') + ":11311";
  const Case cases[] = {
      {.uri = kDefaultMasterUri, .ok = true, .want = {.host = "localhost", .port = 11311}},
      {.uri = "http://127.0.0.1:40000/", .ok = true, .want = {.host = "127.0.0.1", .port = 40000}},
      {.uri = "http://ros-master.lan:1/RPC2", .ok = true, .want = {.host = "ros-master.lan", .port = 1}},
      {.uri = "http://h:65535", .ok = true, .want = {.host = "h", .port = 65535}},
      {.uri = "", .ok = false, .reason = "it does not start with http://"},
      {.uri = "localhost:11311", .ok = false, .reason = "it does not start with http://"},
      {.uri = "https://localhost:11311", .ok = false, .reason = "it does not start with http://"},
      {.uri = "http://localhost", .ok = false, .reason = "it names no port"},
      {.uri = "http://:11311", .ok = false, .reason = "it names no host"},
      {.uri = "http://[::1]:11311", .ok = false, .reason = "its host has a character that no host name has"},
      {.uri = "http://a b:11311", .ok = false, .reason = "its host has a character that no host name has"},
      {.uri = "http://localhost:", .ok = false, .reason = "its port is not a number from 1 to 65535"},
      {.uri = "http://localhost:0", .ok = false, .reason = "its port is not a number from 1 to 65535"},
      {.uri = "http://localhost:65536", .ok = false, .reason = "its port is not a number from 1 to 65535"},
      {.uri = "http://localhost:-1", .ok = false, .reason = "its port is not a number from 1 to 65535"},
      {.uri = "http://localhost:113x1", .ok = false, .reason = "its port is not a number from 1 to 65535"},
      {.uri = "http://localhost:99999999999999999999",
       .ok = false,
       .reason = "its port is not a number from 1 to 65535"},
      {.uri = "http://h:011311", .ok = true, .want = {.host = "h", .port = 11311}},
      {.uri = kLongHost, .ok = true, .want = {.host = std::string(64 * 1024, 'a'), .port = 11311}},
      {.uri = "HTTP://h:1", .ok = false, .reason = "it does not start with http://"},
      {.uri = "http://user@h:1", .ok = false, .reason = "its host has a character that no host name has"},
      {.uri = "http://h\"x:1", .ok = false, .reason = "its host has a character that no host name has"},
      {.uri = "http://h\\x:1", .ok = false, .reason = "its host has a character that no host name has"},
      {.uri = "http://h\xC3\xA9:1", .ok = false, .reason = "its host has a character that no host name has"},
      {.uri = "http://h:+1", .ok = false, .reason = "its port is not a number from 1 to 65535"},
      {.uri = "http://h: 1", .ok = false, .reason = "its port is not a number from 1 to 65535"},
      {.uri = "http://h:1 ", .ok = false, .reason = "its port is not a number from 1 to 65535"},
      {.uri = "http://h:1:2", .ok = false, .reason = "its port is not a number from 1 to 65535"},
      {.uri = "http://h:4294967297", .ok = false, .reason = "its port is not a number from 1 to 65535"},  // 2^32 + 1
      // Echoed raw, the line feed and the escape sequence would reach the relay's error line.
      {.uri = "http://h:1\n[ERROR] nk_sea::ship: forged",
       .ok = false,
       .reason = "its port is not a number from 1 to 65535",
       .shown = "http://h:1\\n[ERROR] nk_sea::ship: forged"},
      {.uri = "http://h\x1b[2J:1",
       .ok = false,
       .reason = "its host has a character that no host name has",
       .shown = "http://h\\x1b[2J:1"},
  };
  for (const auto& c : cases) {
    // Only the first 80 characters are traced, so the 64 KiB host does not flood the failure
    // output.
    SCOPED_TRACE(c.uri.substr(0, 80));
    auto r = parse_master_uri(c.uri);
    // This asserts rather than expects, so that neither *r nor r.error() is read from a result of
    // the wrong kind.
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_TRUE(r.error().is(nk::ErrorKind::Invalid));
      // The message is the fixed prefix, then the quoted URI (the escaped form when one is given),
      // then the reason.
      EXPECT_EQ(r.error().message,
                fmt::format("Invalid ROS_MASTER_URI \"{}\": {}", c.shown.empty() ? c.uri : c.shown, c.reason));
    }
  }
}

// A null pointer stands for an unset variable. Only a variable that is set but empty is reported:
// an empty ROS_HOSTNAME is reported even when ROS_IP is set, while a non-empty ROS_HOSTNAME causes
// an empty ROS_IP to be ignored.
TEST(MasterUri, MissingHostAddress) {
  struct Case {
    const char* name;
    const char* ros_hostname;
    const char* ros_ip;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {.name = "neither_set", .ros_hostname = nullptr, .ros_ip = nullptr, .want = std::nullopt},
      {.name = "ip", .ros_hostname = nullptr, .ros_ip = "127.0.0.1", .want = std::nullopt},
      {.name = "hostname_wins_over_empty_ip", .ros_hostname = "robot", .ros_ip = "", .want = std::nullopt},
      {.name = "empty_hostname", .ros_hostname = "", .ros_ip = "127.0.0.1", .want = "ROS_HOSTNAME is set but empty"},
      {.name = "empty_ip", .ros_hostname = nullptr, .ros_ip = "", .want = "ROS_IP is set but empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(missing_host_address(c.ros_hostname, c.ros_ip), c.want);
  }
}

// A one-connection server on 127.0.0.1 that reads the request and answers with `reply`, or holds
// the connection silent when `reply` is empty.
class FakeMaster {
 public:
  // The zeroed address leaves the port at 0, so bind takes an ephemeral port, and getsockname
  // writes the chosen port back into a. The thread starts last, once fd_ is already listening.
  explicit FakeMaster(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listening socket down lets an accept still blocked in serve return, for cases
  // where nobody connected. Without this step the join could hang.
  ~FakeMaster() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    // Only one connection is accepted; serve returns after handling it.
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string got;
    char buf[1024];
    // The request is read until the XML-RPC closing tag arrives or the peer closes. Content-Length
    // is not parsed.
    while (got.find("</methodCall>") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    // MSG_NOSIGNAL keeps a client that already left from raising SIGPIPE in the test process.
    if (!reply_.empty()) {
      (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    } else {
      // In the silent case the connection is drained until the client closes it, so the probe gets
      // no answer before its own bound.
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
    }
    ::close(c);
  }

  std::string reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Content-Length is the body's size in bytes, which is what a client needs to know where the body
// ends.
std::string http(std::string_view status, std::string_view body) {
  return fmt::format("HTTP/1.0 {}\r\nContent-Type: text/xml\r\nContent-Length: {}\r\n\r\n{}", status, body.size(),
                     body);
}

TEST(MasterProbe, Answers) {
  using namespace std::chrono_literals;
  // A well-formed methodResponse whose single parameter is an array of an int, an empty string and
  // an int.
  const std::string kPid =
      "<?xml version='1.0'?><methodResponse><params><param><value><array><data><value><int>1</int></value>"
      "<value><string></string></value><value><int>4242</int></value></data></array></value></param></params>"
      "</methodResponse>";
  const std::string kFault =
      "<?xml version='1.0'?><methodResponse><fault><value><struct></struct></value></fault></methodResponse>";
  struct Case {
    const char* name;
    std::string reply;
    bool answers;
  };
  // Only an XML-RPC success inside an HTTP 200 counts as an answer. A fault body, a non-200 status
  // with a valid body, a non-HTTP banner and silence all count as no answer.
  const Case cases[] = {
      {.name = "xmlrpc_reply", .reply = http("200 OK", kPid), .answers = true},
      {.name = "fault", .reply = http("200 OK", kFault), .answers = false},
      {.name = "http_error", .reply = http("404 Not Found", kPid), .answers = false},
      {.name = "not_http", .reply = "SSH-2.0-OpenSSH_9.2\r\n", .answers = false},
      {.name = "silent", .reply = "", .answers = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMaster server(c.reply);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(master_answers({.host = "127.0.0.1", .port = server.port()}, 500ms), c.answers);
    // The 2 s limit leaves room for scheduling over the 500 ms bound, but it still catches a probe
    // that waits on a silent server past its bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the probe overran its bound";
  }
}

TEST(MasterProbe, NobodyListening) {
  using namespace std::chrono_literals;
  // free_port gives a port where nothing listens, so the connection is refused and the probe
  // reports no master.
  EXPECT_FALSE(master_answers({.host = "127.0.0.1", .port = nk_testing::free_port()}, 500ms));
}

}  // namespace
}  // namespace nk_wind::ros1::testing
