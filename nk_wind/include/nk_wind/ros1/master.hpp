// What the relay checks before it hands over to roscpp, which stops the process on a master URI it
// cannot split into host and port and waits without end for a master that does not answer: the
// master URI, whether the master answers, and whether the node has an address to announce.
#pragma once

#include <nk_common/result.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nk_wind::ros1 {

// The master on the local host, port 11311, over HTTP.
inline constexpr std::string_view kDefaultMasterUri = "http://localhost:11311";

struct MasterUri {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const MasterUri&) const = default;
};

// Accepts "http://HOST:PORT" with an optional path after the port, which the master ignores.
// HOST is a name or an IPv4 address (roscpp splits at the first ':', so IPv6 literals are
// refused); PORT is decimal, 1 to 65535.
[[nodiscard]] nk::Result<MasterUri> parse_master_uri(std::string_view uri);

// Whether an XML-RPC server at `master` answers a getPid call within `timeout`. A refused
// connection, an unknown host, a silent peer or a reply that is not an XML-RPC response all give
// false. Blocks the calling thread for at most `timeout` plus the host-name look-up.
[[nodiscard]] bool master_answers(const MasterUri& master, std::chrono::milliseconds timeout);

// Whether every address of `server` refuses a TCP connection: nothing listens there, as at the
// XML-RPC port of a ROS1 node that was killed while the master still lists it. A server that does
// not answer within `timeout`, or a host that cannot be looked up, counts as not refusing. Blocks
// the calling thread for at most `timeout` plus the host-name look-up.
[[nodiscard]] bool refuses_connections(const MasterUri& server, std::chrono::milliseconds timeout);

// roscpp announces its own server under ROS_HOSTNAME, else ROS_IP, else the host's name (falling
// back to 127.0.0.1); a variable that is set but empty leaves it no address. Takes the two values
// (null when unset) and returns why no address can be determined, or nothing.
[[nodiscard]] std::optional<std::string> missing_host_address(const char* ros_hostname, const char* ros_ip);

}  // namespace nk_wind::ros1
