/*
 * Builds the Zenoh configuration that a process opens its session with, and opens that session.
 * Two process-wide flags (set through set_local_only and set_unicast_only) and the
 * NEROK_COORD_ADDR environment variable choose among fixed JSON5 texts: a loopback client or
 * router, a network router, a peer connecting to the given coordinator, or the library default.
 * zenoh_config reads the flags on each call, so they must be set before a session is opened.
 * open_zenoh_session then turns shared memory off, and local_router_is_running probes a loopback
 * TCP port so a local coordinator knows whether it must start a router itself.
 */
#include "nk_sea/network.hpp"

#include <nk_common/fault.hpp>
#include <nk_common/utf8.hpp>
#include <nk_log/escape.hpp>
#include <nk_log/log.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

namespace nk_sea::network {

namespace {

constexpr const char* kTarget = "nk_sea::network";

// The flags use release on store and acquire on load, so a flag set on one thread is seen by a
// later zenoh_config call on another.
std::atomic<bool> g_local_only{false};
std::atomic<bool> g_unicast_only{false};

std::optional<std::string> coord_addr_from_env() {
  const char* v = std::getenv("NEROK_COORD_ADDR");
  // An unset value or one that is not UTF-8 counts as absent, so zenoh_config moves on to its next
  // case instead of failing. unsafe_endpoint_reason relies on the text being valid UTF-8.
  if (v == nullptr || !nk::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The address is placed inside a quoted JSON5 string; quotes and backslashes could end that
// string or otherwise change the structure of the configuration around it. Control characters
// and white space (Unicode's too, which JSON5 counts as blanks) have no place in an endpoint.
// `addr` is valid UTF-8.
std::optional<std::string> unsafe_endpoint_reason(std::string_view addr) {
  for (std::size_t i = 0; i < addr.size();) {
    // The loop advances by each character's decoded length, so every test below sees whole code
    // points, multibyte spaces included.
    const nk::Utf8Char c = nk::decode_utf8(addr, i);
    i += c.len;
    if (c.cp == '"' || c.cp == '\\' || nk::log::is_control(c.cp) || nk::log::is_unicode_space(c.cp)) {
      return std::string("the endpoint contains a double quote, a backslash, a control character or white space");
    }
  }
  return std::nullopt;
}

// Only texts built in this file come here, so a parse failure can only mean a broken template; it
// faults instead of returning an error.
nk::zenoh::Config parse_fixed(const std::string& text, std::string_view fixed_message) {
  auto cfg = nk::zenoh::Config::from_json5(text);
  if (!cfg) nk::fault("{}: {}", fixed_message, cfg.error());
  return std::move(cfg).value();
}

}  // namespace

std::string local_client_config_text() {
  // The doubled braces are fmt escapes for literal JSON5 braces. Both kinds of scouting are off,
  // so the client connects only to the listed endpoint.
  return fmt::format(
      R"({{mode:"client",scouting:{{multicast:{{enabled:false}},gossip:{{enabled:false}}}},connect:{{endpoints:["{}"],exit_on_failure:false}}}})",
      kLocalEndpoint);
}

std::string local_router_config_text() {
  return fmt::format(
      R"({{mode:"router",scouting:{{multicast:{{enabled:false}},gossip:{{enabled:false}}}},listen:{{endpoints:["{}"]}}}})",
      kLocalEndpoint);
}

std::string network_router_config_text(bool unicast_only) {
  // One word switches multicast and gossip scouting together: unicast_only turns both off.
  const char* scouting = unicast_only ? "false" : "true";
  return fmt::format(
      R"({{mode:"router",scouting:{{multicast:{{enabled:{}}},gossip:{{enabled:{}}}}},listen:{{endpoints:["{}"]}}}})",
      scouting, scouting, NETWORK_LISTEN_ENDPOINT);
}

// The endpoint is inserted without escaping, so a caller must first reject it through
// unsafe_endpoint_reason.
std::string peer_config_text(std::string_view endpoint) {
  return fmt::format(R"({{mode:"peer",scouting:{{multicast:{{enabled:false}}}},connect:{{endpoints:["{}"]}}}})",
                     endpoint);
}

bool is_loopback_endpoint(std::string_view endpoint) {
  const std::size_t slash = endpoint.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view address = endpoint.substr(slash + 1);
  address = address.substr(0, address.find_first_of("?#"));
  std::string host;
  if (address.starts_with('[')) {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return false;
    host = address.substr(1, close - 1);
  } else {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = address.substr(0, colon);
  }
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

void set_local_only(bool on) noexcept { g_local_only.store(on, std::memory_order_release); }
bool is_local_only() noexcept { return g_local_only.load(std::memory_order_acquire); }
void set_unicast_only(bool on) noexcept { g_unicast_only.store(on, std::memory_order_release); }
bool is_unicast_only() noexcept { return g_unicast_only.load(std::memory_order_acquire); }

nk::zenoh::Config zenoh_config(bool coordinator_role) {
  const bool local_only = is_local_only();
  const bool unicast_only = is_unicast_only();
  const std::optional<std::string> coord_addr = coord_addr_from_env();

  if (local_only) {
    // A coordinator becomes the local router only when none answers. If a router already listens,
    // the coordinator joins it as a client.
    const bool router_answers = coordinator_role && local_router_is_running();
    if (coord_addr) NK_WARN(kTarget, "--local-only selected. Using {}", kLocalEndpoint);
    const std::string text =
        (coordinator_role && !router_answers) ? local_router_config_text() : local_client_config_text();
    NK_INFO(kTarget, "Using local-only networking on {}", kLocalEndpoint);
    return parse_fixed(text, "internal local-only Zenoh configuration must be valid");
  }

  if (coordinator_role) {
    const std::string text = network_router_config_text(unicast_only);
    NK_INFO(kTarget, "Using network coordinator endpoint on {}", NETWORK_LISTEN_ENDPOINT);
    return parse_fixed(text, "internal network coordinator Zenoh configuration must be valid");
  }

  if (coord_addr) {
    // This placeholder is overwritten on every path below before it is read.
    nk::Result<nk::zenoh::Config> cfg = nk::Error("");
    if (auto reason = unsafe_endpoint_reason(*coord_addr)) {
      cfg = nk::Error(*reason);
    } else {
      cfg = nk::zenoh::Config::from_json5(peer_config_text(*coord_addr));
      // A peer whose coordinator is on loopback also listens on LOOPBACK_PEER_LISTEN_ENDPOINTS. If
      // inserting them fails, the whole configuration counts as invalid.
      if (cfg && is_loopback_endpoint(*coord_addr)) {
        if (auto r = cfg->insert_json5("listen/endpoints", LOOPBACK_PEER_LISTEN_ENDPOINTS); !r) cfg = r.error();
      }
    }
    if (cfg) {
      NK_INFO(kTarget, "Client using unicast coordinator: {}", nk::log::escaped(*coord_addr));
      return std::move(cfg).value();
    }
    // An unusable address only produces a warning and the default configuration. The address and
    // the message are escaped before they are logged.
    NK_WARN(kTarget, "NEROK_COORD_ADDR '{}' produced invalid config: {}, falling back to multicast",
            nk::log::escaped(*coord_addr), nk::log::escaped(cfg.error().message));
    return nk::zenoh::Config::default_config();
  }

  // Without an address, a unicast-only client connects to the local endpoint instead of scouting.
  if (unicast_only) {
    NK_INFO(kTarget, "Client using local unicast coordinator: {}", kLocalEndpoint);
    return parse_fixed(local_client_config_text(), "internal unicast Zenoh configuration must be valid");
  }
  return nk::zenoh::Config::default_config();
}

nk::Result<void> disable_shm_in_config(nk::zenoh::Config& config) {
  auto r = config.insert_json5("transport/shared_memory/enabled", "false");
  if (!r) return nk::err("Failed to disable Zenoh shared memory: {}", r.error());
  return nk::ok();
}

nk::Result<void> disable_implicit_shm_transport(nk::zenoh::Config& config) {
  auto r = config.insert_json5("transport/shared_memory/transport_optimization/enabled", "false");
  if (!r) return nk::err("Failed to disable Zenoh SHM transport optimization: {}", r.error());
  return nk::ok();
}

nk::Result<nk::zenoh::Session> open_zenoh_session(bool coordinator_role) {
  // Shared memory is turned off for every configuration, the default included. A failure of either
  // insert stops the open.
  nk::zenoh::Config config = zenoh_config(coordinator_role);
  NK_TRY_VOID(disable_shm_in_config(config));
  NK_TRY_VOID(disable_implicit_shm_transport(config));
  auto session = nk::zenoh::Session::open(std::move(config));
  if (!session) return nk::err("Failed to open Zenoh session: {}", session.error());
  return std::move(session).value();
}

bool local_router_is_running() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(7447);
  if (inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr) != 1) {
    nk::fault("the local coordinator address must be valid");
  }
  // The socket is non-blocking, so connect returns at once and the poll below bounds the wait to
  // 100 ms.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool connected = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 100) == 1) {
      int so_error = 0;
      socklen_t len = sizeof so_error;
      // A socket that becomes writable has not necessarily connected; SO_ERROR holds the outcome
      // of the connect. A poll that times out or fails leaves connected false.
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error == 0;
    }
  }
  ::close(fd);
  // The socket is closed once it exists, whatever the outcome; the probe only tests whether a
  // connection is accepted.
  return connected;
}

}  // namespace nk_sea::network
