#include "nk_sea/network.hpp"

#include <gtest/gtest.h>
#include <nk_testing/log_capture.hpp>
#include <nk_testing/netns.hpp>
#include <nk_testing/port.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nk_sea::network {
namespace {

using nk::log::Level;
using Line = nk_testing::LogLine;
using nk_testing::free_port;
// The log target expected on every line this module writes.
constexpr const char* T = "nk_sea::network";

// Only the system's own records: the messaging layer's forwarded ones would bury them.
nk_testing::LogCapture& capture() { return nk_testing::LogCapture::install({"nk_sea", "rat", "ros1_relay"}); }

// A plain TCP listener, enough to make the local-router probe answer.
class PortListener {
 public:
  // Without `listen` the port is only held, so nothing answers on it and nobody else can bind it.
  explicit PortListener(std::uint16_t port, bool listen = true) {
    // Loopback only, so holding the port never exposes it beyond this machine.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Any failure in bind or listen closes the socket and leaves fd_ at -1, which callers see
    // through ok().
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (listen && ::listen(fd_, 4) != 0)) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~PortListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class NetworkEnv : public ::testing::Test {
 protected:
  // The switches are reset so that no test inherits the state the previous one set.
  void SetUp() override {
    capture();
    if (const char* v = std::getenv("NEROK_COORD_ADDR")) saved_ = v;
    ::unsetenv("NEROK_COORD_ADDR");
    set_local_only(false);
    set_unicast_only(false);
    // Discards whatever the setup itself logged.
    capture().take();
  }
  void TearDown() override {
    if (saved_)
      ::setenv("NEROK_COORD_ADDR", saved_->c_str(), 1);
    else
      ::unsetenv("NEROK_COORD_ADDR");
    set_local_only(false);
    set_unicast_only(false);
  }
  std::optional<std::string> saved_;
};

enum class Kind { Default, Peer, LoopbackPeer, LocalClient, LocalRouter, NetworkRouterOn, NetworkRouterOff };

// Returns the JSON text of a key, or an error marker, so that a missing key shows up in the
// assertion message.
std::string get(const nk::zenoh::Config& c, const char* key) {
  auto v = c.get_json(key);
  return v ? *v : "<error: " + v.error().message + ">";
}

// What distinguishes the configurations from one another, read back from the layer.
struct Shape {
  std::string mode, multicast, gossip, connect, listen;
  bool operator==(const Shape&) const = default;
};
// Lets the test framework print a Shape readably when a comparison fails.
void PrintTo(const Shape& s, std::ostream* os) {
  *os << "mode=" << s.mode << " multicast=" << s.multicast << " gossip=" << s.gossip << " connect=" << s.connect
      << " listen=" << s.listen;
}

Shape shape_of(const nk::zenoh::Config& c) {
  return {get(c, "mode"), get(c, "scouting/multicast/enabled"), get(c, "scouting/gossip/enabled"),
          get(c, "connect/endpoints"), get(c, "listen/endpoints")};
}

// Starts from the layer's default configuration and replaces only the fields a kind changes, so
// that an unexpected change to any other field fails the comparison.
Shape expected_shape(Kind k, const std::string& addr) {
  Shape d = shape_of(nk::zenoh::Config::default_config());
  switch (k) {
    case Kind::Default:
      return d;
    case Kind::Peer:
      return {"\"peer\"", "false", d.gossip, "[\"" + addr + "\"]", d.listen};
    case Kind::LoopbackPeer:
      // A loopback peer also listens on ephemeral ports on every IPv6 address and on 127.0.0.1.
      return {"\"peer\"", "false", d.gossip, "[\"" + addr + "\"]", "[\"tcp/[::]:0\",\"tcp/127.0.0.1:0\"]"};
    case Kind::LocalClient:
      return {"\"client\"", "false", "false", "[\"tcp/127.0.0.1:7447\"]", d.listen};
    case Kind::LocalRouter:
      return {"\"router\"", "false", "false", d.connect, "[\"tcp/127.0.0.1:7447\"]"};
    case Kind::NetworkRouterOn:
      return {"\"router\"", "true", "true", d.connect, "[\"tcp/0.0.0.0:7447\"]"};
    case Kind::NetworkRouterOff:
      return {"\"router\"", "false", "false", d.connect, "[\"tcp/0.0.0.0:7447\"]"};
  }
  // Covers values outside the listed enumerators.
  return d;
}

// Irrelevant means the probe's answer does not matter; Absent requires nothing listening on 7447;
// Answers makes the test open a listener there.
enum class Router { Irrelevant, Absent, Answers };

struct Case {
  const char* name;
  bool coordinator;
  bool local_only;
  bool unicast_only;
  std::optional<std::string> addr;
  Router router;
  Kind kind;
  // The level, target and message of each expected line, in order.
  std::vector<Line> logs;  // a WARN whose message ends in "…" is matched by prefix
};

// Closes the endpoint string and array, then opens a listen section on every interface if spliced
// into the text raw.
const std::string kInjection = R"(tcp/a:1"]},listen:{endpoints:["tcp/0.0.0.0:7447)";
// Single quotes stay inside the double-quoted endpoint string, so this one is accepted as one odd
// endpoint.
const std::string kSingleQuoted = R"(tcp/a:1'],listen:{endpoints:['tcp/0.0.0.0:7447)";
const std::string kLong = "tcp/" + std::string(64 * 1024, 'a') + ":7447";

// These cases show that local-only wins over an address and over unicast-only, that a ship's
// address wins over unicast-only, and that a coordinator ignores the address outside local-only
// mode.
std::vector<Case> cases() {
  const Line local_info{Level::Info, T, "Using local-only networking on tcp/127.0.0.1:7447"};
  const Line local_warn{Level::Warn, T, "--local-only selected. Using tcp/127.0.0.1:7447"};
  const Line coord_info{Level::Info, T, "Using network coordinator endpoint on tcp/0.0.0.0:7447"};
  // `shown` is the value as the line writes it, with control characters escaped.
  auto invalid = [](const std::string& v, std::optional<std::string> shown = std::nullopt) {
    return Line{Level::Warn, T, "NEROK_COORD_ADDR '" + shown.value_or(v) + "' produced invalid config: …"};
  };
  return {
      {"ship_local_only", false, true, false, {}, Router::Irrelevant, Kind::LocalClient, {local_info}},
      {"ship_local_only_with_address",
       false,
       true,
       true,
       "tcp/10.0.0.5:7447",
       Router::Irrelevant,
       Kind::LocalClient,
       {local_warn, local_info}},
      {"coordinator_local_only_no_router", true, true, false, {}, Router::Absent, Kind::LocalRouter, {local_info}},
      {"coordinator_local_only_address_no_router",
       true,
       true,
       false,
       "tcp/10.0.0.5:7447",
       Router::Absent,
       Kind::LocalRouter,
       {local_warn, local_info}},
      {"coordinator_local_only_router_answers",
       true,
       true,
       false,
       {},
       Router::Answers,
       Kind::LocalClient,
       {local_info}},
      {"coordinator_network_router",
       true,
       false,
       false,
       "tcp/10.0.0.5:7447",
       Router::Irrelevant,
       Kind::NetworkRouterOn,
       {coord_info}},
      {"coordinator_unicast_router", true, false, true, {}, Router::Irrelevant, Kind::NetworkRouterOff, {coord_info}},
      {"ship_peer",
       false,
       false,
       false,
       "tcp/10.0.0.5:7447",
       Router::Irrelevant,
       Kind::Peer,
       {{Level::Info, T, "Client using unicast coordinator: tcp/10.0.0.5:7447"}}},
      // A coordinator on this machine: the ship listens on loopback too, so that gossip can hand
      // other ships an address of it where loopback is the only interface.
      {"ship_peer_of_a_loopback_coordinator",
       false,
       false,
       false,
       "tcp/127.0.0.1:7447",
       Router::Irrelevant,
       Kind::LoopbackPeer,
       {{Level::Info, T, "Client using unicast coordinator: tcp/127.0.0.1:7447"}}},
      {"ship_peer_wins_over_unicast",
       false,
       false,
       true,
       "tcp/10.0.0.5:7447",
       Router::Irrelevant,
       Kind::Peer,
       {{Level::Info, T, "Client using unicast coordinator: tcp/10.0.0.5:7447"}}},
      {"ship_address_with_quote",
       false,
       false,
       false,
       "tcp/a\"b:7447",
       Router::Irrelevant,
       Kind::Default,
       {invalid("tcp/a\"b:7447")}},
      {"ship_address_refused_by_layer",
       false,
       false,
       false,
       "not-an-endpoint",
       Router::Irrelevant,
       Kind::Default,
       {invalid("not-an-endpoint")}},
      {"ship_address_injecting_a_listener",
       false,
       false,
       false,
       kInjection,
       Router::Irrelevant,
       Kind::Default,
       {invalid(kInjection)}},
      {"ship_address_with_backslash",
       false,
       false,
       false,
       "tcp/a\\u0022:1",
       Router::Irrelevant,
       Kind::Default,
       {invalid("tcp/a\\u0022:1")}},
      {"ship_address_with_blank",
       false,
       false,
       false,
       "tcp/a:1 ",
       Router::Irrelevant,
       Kind::Default,
       {invalid("tcp/a:1 ")}},
      {"ship_address_with_newline",
       false,
       false,
       false,
       "tcp/a:1\n",
       Router::Irrelevant,
       Kind::Default,
       {invalid("tcp/a:1\n", "tcp/a:1\\n")}},
      // Echoed raw, the line feed would write a second, forged record into the log.
      {"ship_address_forging_a_log_line",
       false,
       false,
       false,
       "tcp/a:1\n[ERROR] nk_sea::ship: forged",
       Router::Irrelevant,
       Kind::Default,
       {invalid("", "tcp/a:1\\n[ERROR] nk_sea::ship: forged")}},
      {"ship_address_with_escape_sequence",
       false,
       false,
       false,
       "tcp/a:1\x1b[2J",
       Router::Irrelevant,
       Kind::Default,
       {invalid("", "tcp/a:1\\x1b[2J")}},
      // Values that stay inside the quoted endpoint: the layer sees one endpoint and nothing else.
      {"ship_address_ipv6",
       false,
       false,
       false,
       "tcp/[::1]:7447",
       Router::Irrelevant,
       Kind::LoopbackPeer,
       {{Level::Info, T, "Client using unicast coordinator: tcp/[::1]:7447"}}},
      {"ship_address_single_quotes",
       false,
       false,
       false,
       kSingleQuoted,
       Router::Irrelevant,
       Kind::Peer,
       {{Level::Info, T, "Client using unicast coordinator: " + kSingleQuoted}}},
      {"ship_address_comma",
       false,
       false,
       false,
       "tcp/a:1,tcp/0.0.0.0:7447",
       Router::Irrelevant,
       Kind::Peer,
       {{Level::Info, T, "Client using unicast coordinator: tcp/a:1,tcp/0.0.0.0:7447"}}},
      {"ship_address_comment",
       false,
       false,
       false,
       "tcp/a:1/*x*///",
       Router::Irrelevant,
       Kind::Peer,
       {{Level::Info, T, "Client using unicast coordinator: tcp/a:1/*x*///"}}},
      {"ship_address_port_overflow",
       false,
       false,
       false,
       "tcp/127.0.0.1:65536",
       Router::Irrelevant,
       Kind::LoopbackPeer,
       {{Level::Info, T, "Client using unicast coordinator: tcp/127.0.0.1:65536"}}},
      {"ship_address_64k",
       false,
       false,
       false,
       kLong,
       Router::Irrelevant,
       Kind::Peer,
       {{Level::Info, T, "Client using unicast coordinator: " + kLong}}},
      {"ship_address_empty", false, false, false, "", Router::Irrelevant, Kind::Default, {invalid("")}},
      {"ship_address_no_scheme",
       false,
       false,
       false,
       "127.0.0.1:7447",
       Router::Irrelevant,
       Kind::Default,
       {invalid("127.0.0.1:7447")}},
      {"ship_address_tab",
       false,
       false,
       false,
       "tcp/a:1\t",
       Router::Irrelevant,
       Kind::Default,
       {invalid("", "tcp/a:1\\t")}},
      // Not UTF-8: the variable counts as absent.
      {"ship_address_not_utf8", false, false, false, "tcp/\xff:1", Router::Irrelevant, Kind::Default, {}},
      {"ship_unicast_only",
       false,
       false,
       true,
       {},
       Router::Irrelevant,
       Kind::LocalClient,
       {{Level::Info, T, "Client using local unicast coordinator: tcp/127.0.0.1:7447"}}},
      {"ship_nothing_set", false, false, false, {}, Router::Irrelevant, Kind::Default, {}},
  };
}

// Combines the environment fixture with one decision-table case per instantiation.
class DecisionTable : public NetworkEnv, public ::testing::WithParamInterface<Case> {};

TEST_P(DecisionTable, ChoosesConfigurationAndLogs) {
  const Case& c = GetParam();
  std::optional<PortListener> router;
  // The router state is arranged before the switches are set, because with local-only a
  // coordinator consults the probe.
  if (c.router == Router::Answers) {
    router.emplace(7447);
    if (!router->ok()) GTEST_SKIP() << "127.0.0.1:7447 is taken by another program";
  } else if (c.router == Router::Absent && local_router_is_running()) {
    GTEST_SKIP() << "something already listens on 127.0.0.1:7447";
  }
  // An absent address is left unset by the fixture's SetUp.
  if (c.addr) ::setenv("NEROK_COORD_ADDR", c.addr->c_str(), 1);
  set_local_only(c.local_only);
  set_unicast_only(c.unicast_only);

  nk::zenoh::Config cfg = zenoh_config(c.coordinator);

  EXPECT_EQ(shape_of(cfg), expected_shape(c.kind, c.addr.value_or("")));
  auto lines = capture().take();
  // The number of lines must match exactly, so an extra warning also fails the case.
  ASSERT_EQ(lines.size(), c.logs.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].level, c.logs[i].level);
    EXPECT_EQ(lines[i].target, c.logs[i].target);
    // Whatever the value held, no logged message may contain a raw line break, carriage return or
    // escape character.
    EXPECT_EQ(lines[i].message.find_first_of("\n\r\x1b"), std::string::npos) << lines[i].message;
    const std::string& want = c.logs[i].message;
    // For a prefix match the line must also end in the fallback suffix and be longer than both
    // together, so that some reason sits between them.
    if (want.ends_with("…")) {
      // The ellipsis is three bytes in UTF-8, so its whole byte length is cut, not one char.
      const std::string prefix = want.substr(0, want.size() - std::string("…").size());
      EXPECT_TRUE(lines[i].message.starts_with(prefix)) << lines[i].message;
      EXPECT_TRUE(lines[i].message.ends_with(", falling back to multicast")) << lines[i].message;
      EXPECT_GT(lines[i].message.size(), prefix.size() + std::string(", falling back to multicast").size())
          << "the reason is missing: " << lines[i].message;
    } else {
      EXPECT_EQ(lines[i].message, want);
    }
  }

  // Whichever configuration was chosen, shared memory is switched off on it.
  ASSERT_TRUE(disable_shm_in_config(cfg).ok());
  ASSERT_TRUE(disable_implicit_shm_transport(cfg).ok());
  // Both shared-memory settings must read back as false after the two calls.
  EXPECT_EQ(get(cfg, "transport/shared_memory/enabled"), "false");
  EXPECT_EQ(get(cfg, "transport/shared_memory/transport_optimization/enabled"), "false");
}

// Each instantiation is named after its case, which is why case names are valid identifiers.
INSTANTIATE_TEST_SUITE_P(Network, DecisionTable, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NetworkTemplates, ExactTexts) {
  // Read back through the layer, a lost setting such as exit_on_failure:false would only show as a
  // default; the texts themselves are the contract.
  struct Case {
    const char* name;
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {.name = "peer",
       .text = peer_config_text("tcp/10.0.0.5:7447"),
       .expected = R"({mode:"peer",scouting:{multicast:{enabled:false}},connect:{endpoints:["tcp/10.0.0.5:7447"]}})"},
      {.name = "local_client",
       .text = local_client_config_text(),
       .expected = R"({mode:"client",scouting:{multicast:{enabled:false},gossip:{enabled:false}},)"
                   R"(connect:{endpoints:["tcp/127.0.0.1:7447"],exit_on_failure:false}})"},
      {.name = "network_router",
       .text = network_router_config_text(false),
       .expected = R"({mode:"router",scouting:{multicast:{enabled:true},gossip:{enabled:true}},)"
                   R"(listen:{endpoints:["tcp/0.0.0.0:7447"]}})"},
      {.name = "network_router_unicast_only",
       .text = network_router_config_text(true),
       .expected = R"({mode:"router",scouting:{multicast:{enabled:false},gossip:{enabled:false}},)"
                   R"(listen:{endpoints:["tcp/0.0.0.0:7447"]}})"},
      {.name = "local_router",
       .text = local_router_config_text(),
       .expected = R"({mode:"router",scouting:{multicast:{enabled:false},gossip:{enabled:false}},)"
                   R"(listen:{endpoints:["tcp/127.0.0.1:7447"]}})"},
  };
  // Every text must equal its expected form exactly and must also parse as JSON5.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.expected);
    EXPECT_TRUE(nk::zenoh::Config::from_json5(c.text).ok());
  }
}

TEST(NetworkTemplates, LoopbackEndpoints) {
  struct Case {
    const char* endpoint;
    bool loopback;
  };
  const Case cases[] = {
      {.endpoint = "tcp/127.0.0.1:7447", .loopback = true},
      {.endpoint = "tcp/127.3.2.1:7447", .loopback = true},
      {.endpoint = "tcp/[::1]:7447", .loopback = true},
      {.endpoint = "tcp/LocalHost:7447", .loopback = true},
      {.endpoint = "tcp/127.0.0.1:7447?iface=lo#rx_buffer_size=65536", .loopback = true},
      {.endpoint = "tcp/10.0.0.5:7447", .loopback = false},
      {.endpoint = "tcp/[fe80::1]:7447", .loopback = false},
      {.endpoint = "tcp/0.0.0.0:7447", .loopback = false},
      {.endpoint = "tcp/coordinator.local:7447", .loopback = false},
      {.endpoint = "127.0.0.1:7447", .loopback = false},
      {.endpoint = "tcp/[::1:7447", .loopback = false},
      {.endpoint = "tcp/127.0.0.1", .loopback = false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_endpoint(c.endpoint), c.loopback) << c.endpoint;
}

TEST(NetworkInjection, RawAddressWouldAddAListenerOnEveryInterface) {
  // Why addresses with quotes are refused: spliced into the peer text unchecked, this one parses
  // and opens a listener on every interface.
  auto cfg = nk::zenoh::Config::from_json5(
      R"({mode:"peer",scouting:{multicast:{enabled:false}},connect:{endpoints:[")" + kInjection + R"("]}})");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message;
  // The listener that came from the address appears as a real setting.
  EXPECT_EQ(get(*cfg, "listen/endpoints"), R"(["tcp/0.0.0.0:7447"])");
}

TEST_F(NetworkEnv, RefusesUnicodeWhiteSpaceAndControlsInTheAddress) {
  // JSON5 reads these as blanks, and none belongs in an endpoint; each is refused like an ASCII
  // blank, and the warning carries the value with its line breaks and controls escaped.
  const std::vector<std::pair<std::string, std::string>> chars = {
      {"\u0085", "\\u{85}"}, {"\u00a0", "\u00a0"}, {"\u1680", "\u1680"},    {"\u2000", "\u2000"},
      {"\u2005", "\u2005"},  {"\u200a", "\u200a"}, {"\u2028", "\\u{2028}"}, {"\u2029", "\\u{2029}"},
      {"\u202f", "\u202f"},  {"\u205f", "\u205f"}, {"\u3000", "\u3000"},    {"\u009b", "\\u{9b}"},
  };
  const Shape fallback = shape_of(nk::zenoh::Config::default_config());
  for (const auto& [ch, shown] : chars) {
    // The appended character follows a valid endpoint, so it alone decides the refusal.
    const std::string addr = "tcp/127.0.0.1:7447" + ch;
    SCOPED_TRACE(shown);
    ::setenv("NEROK_COORD_ADDR", addr.c_str(), 1);
    // A refused address falls back to the default configuration.
    EXPECT_EQ(shape_of(zenoh_config(false)), fallback);
    const std::vector<Line> lines = capture().take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Level::Warn);
    EXPECT_EQ(lines[0].message,
              "NEROK_COORD_ADDR 'tcp/127.0.0.1:7447" + shown +
                  "' produced invalid config: the endpoint contains a double quote, a backslash, a control "
                  "character or white space, falling back to multicast");
  }
}

// The two switches are independent: clearing local-only leaves unicast-only set.
TEST_F(NetworkEnv, SwitchesReadBackWhatWasSet) {
  set_local_only(true);
  set_unicast_only(true);
  EXPECT_TRUE(is_local_only());
  EXPECT_TRUE(is_unicast_only());
  set_local_only(false);
  EXPECT_FALSE(is_local_only());
  EXPECT_TRUE(is_unicast_only());
}

TEST_F(NetworkEnv, LocalRouterProbe) {
  PortListener l(7447);
  if (!l.ok()) GTEST_SKIP() << "127.0.0.1:7447 is taken by another program";
  EXPECT_TRUE(local_router_is_running());
}

TEST_F(NetworkEnv, LocalRouterProbeWithoutRouter) {
  if (local_router_is_running()) GTEST_SKIP() << "something already listens on 127.0.0.1:7447";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(local_router_is_running());
  // With nothing listening the connect is refused at once, so the probe must answer well within a
  // second.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// Starts a connect to 127.0.0.1:`port` without waiting; true when it completed within `wait`.
bool connect_within(int fd, std::uint16_t port, std::chrono::milliseconds wait) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
  int so_error = -1;
  socklen_t len = sizeof so_error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error == 0;
}

TEST_F(NetworkEnv, LocalRouterProbeGivesUpAfterItsLimit) {
  // A listener that never accepts, with a backlog of zero: once its queue holds what it can, the
  // kernel drops further handshakes and a new connect hangs instead of failing at once.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(7447);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(listener);
    GTEST_SKIP() << "127.0.0.1:7447 is taken by another program";
  }
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> clients;
  bool full = false;
  // Opens up to 16 clients until one fails to connect within 300 ms, which shows that the queue is
  // full.
  while (!full && clients.size() < 16) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    full = !connect_within(fd, 7447, std::chrono::milliseconds(300));
  }
  // A probe that gives up by its own limit takes at least 90 ms, yet stays under 400 ms.
  if (full) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(local_router_is_running());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(90)) << "the connect did not hang, so the limit was not reached";
    EXPECT_LT(took, std::chrono::milliseconds(400));
  }
  // Clients are closed before the listener, and the skip comes only after cleanup so that no
  // descriptor leaks.
  for (int fd : clients) ::close(fd);
  ::close(listener);
  if (!full) GTEST_SKIP() << "the kernel kept accepting handshakes beyond a backlog of zero";
}

// A loopback-only router on `port`; the doubled braces are literal braces in the format string.
nk::zenoh::Config loopback_router_config(std::uint16_t port) {
  auto cfg = nk::zenoh::Config::from_json5(fmt::format(
      R"({{mode:"router",scouting:{{multicast:{{enabled:false}},gossip:{{enabled:false}}}},listen:{{endpoints:["tcp/127.0.0.1:{}"]}}}})",
      port));
  EXPECT_TRUE(cfg.ok()) << cfg.error().message;
  return std::move(cfg).value();
}

// A port held without listening makes the probe find no router and also stops the coordinator from
// listening there itself.
TEST_F(NetworkEnv, OpenFailureCarriesTheLayersError) {
  // A local-only coordinator finds no router answering on 7447 and cannot listen there itself.
  PortListener held(7447, /*listen=*/false);
  if (!held.ok()) GTEST_SKIP() << "127.0.0.1:7447 is taken by another program";
  set_local_only(true);
  auto s = open_zenoh_session(true);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().message.starts_with("Failed to open Zenoh session: ")) << s.error().message;
}

// Sessions that listen on every interface (the default configuration, the network router template,
// and a peer, which listens wherever the layer's default says) are opened for real only inside a
// private network namespace, where nothing leaves the machine.
using NetworkNamespace = NetworkEnv;

TEST_F(NetworkNamespace, DefaultShipFindsNetworkCoordinator) {
  // Outside a private network namespace the test returns early and counts as passed.
  if (!nk_testing::in_private_network()) return;
  auto coordinator = open_zenoh_session(true);
  ASSERT_TRUE(coordinator.ok()) << coordinator.error().message;
  auto ship = open_zenoh_session(false);
  ASSERT_TRUE(ship.ok()) << ship.error().message;

  std::atomic<int> received{0};
  auto sub = coordinator->declare_subscriber("nerok/0/coord/join", [&](nk::zenoh::Sample) { ++received; });
  ASSERT_TRUE(sub.ok()) << sub.error().message;
  const std::uint8_t byte = 0;
  // Repeats the put every 50 ms for up to about ten seconds, since scouting needs time to find the
  // coordinator.
  for (int i = 0; i < 200 && received == 0; ++i) {
    ASSERT_TRUE(ship->put("nerok/0/coord/join", std::span(&byte, 1)).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GT(received.load(), 0) << "the ship never found the coordinator by multicast scouting";
}

TEST_F(NetworkNamespace, ShipOpensPeerSessionThroughLoopbackRouter) {
  if (!nk_testing::in_private_network()) return;
  // A free port keeps this router clear of anything that may hold 7447.
  const std::uint16_t port = free_port();
  auto router = nk::zenoh::Session::open(loopback_router_config(port));
  ASSERT_TRUE(router.ok()) << router.error().message;
  const std::string addr = fmt::format("tcp/127.0.0.1:{}", port);
  ::setenv("NEROK_COORD_ADDR", addr.c_str(), 1);

  auto ship = open_zenoh_session(false);
  ASSERT_TRUE(ship.ok()) << ship.error().message;

  // The ship is really connected: a put from the router side reaches a subscriber on the ship.
  std::atomic<int> received{0};
  auto sub = ship->declare_subscriber("nerok/0/network_test", [&](nk::zenoh::Sample s) {
    if (s.payload == std::vector<std::uint8_t>{7}) ++received;
  });
  ASSERT_TRUE(sub.ok()) << sub.error().message;
  const std::uint8_t byte = 7;
  // Up to 100 tries 50 ms apart, about five seconds, for the connection to settle.
  for (int i = 0; i < 100 && received == 0; ++i) {
    ASSERT_TRUE(router->put("nerok/0/network_test", std::span(&byte, 1)).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GT(received.load(), 0);
  // Opening the session logs exactly the one line naming the coordinator.
  EXPECT_EQ(capture().take(), (std::vector<Line>{{Level::Info, T, "Client using unicast coordinator: " + addr}}));
  // The running session has shared memory off, not only the configuration it was built from.
  EXPECT_EQ(ship->config_json("transport/shared_memory/enabled").value_or("<error>"), "false");
  EXPECT_EQ(ship->config_json("transport/shared_memory/transport_optimization/enabled").value_or("<error>"), "false");
}

}  // namespace
}  // namespace nk_sea::network
