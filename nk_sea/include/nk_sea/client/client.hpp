// What a ship's users see of its link to the messaging layer and the coordinator: the items of
// the inbound broadcast, the stored sample record and how a session is opened. The `Client`
// record itself, the registration and the sends are nk_sea's own (src/client).
#pragma once

#include <nk_async/runtime.hpp>
#include <nk_async/sync.hpp>
#include <nk_common/result.hpp>
#include <nk_sea/client/sample_bytes.hpp>
#include <nk_sea/net/packet.hpp>
#include <nk_sea/sea.hpp>
#include <nk_zenoh/zenoh.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace nk_sea::client {

// Inbound items carry a socket address slot for layouts that have one; it is always absent here.
struct SocketAddr {
  std::string text;
  bool operator==(const SocketAddr&) const = default;
};
using Inbound = std::pair<net::Packet, std::optional<SocketAddr>>;
using Signal = std::monostate;

inline constexpr std::size_t kInboundCapacity = 256;

// One stored data payload: its archive, element type, variable name.
struct ReceivedSample {
  SampleBytes bytes;
  VariableType element_type = VariableType::Untyped;
  std::string variable;
  ArrayShape shape{};  // recorded by the validation at store (stored_shape); a catch reads it from here
};

// How the start-up opens the ship's session; rat and ros1_relay use network::open_zenoh_session.
using SessionOpener = std::function<nk::Result<nk::zenoh::Session>()>;

class Client;
using SharedClient = std::shared_ptr<nk::async::Mutex<Client>>;

}  // namespace nk_sea::client
