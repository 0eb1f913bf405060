// Messaging-layer session set-up: which configuration a process gets for its role, with shared
// memory switched off, and a probe for a router already listening on this machine.
#pragma once

#include <nk_common/result.hpp>
#include <nk_zenoh/zenoh.hpp>

#include <string>
#include <string_view>

namespace nk_sea::network {

inline constexpr std::string_view kLocalEndpoint = "tcp/127.0.0.1:7447";
inline constexpr std::string_view NETWORK_LISTEN_ENDPOINT = "tcp/0.0.0.0:7447";
inline constexpr std::string_view LOCAL_PROBE_ADDRESS = "127.0.0.1:7447";

// Process-wide switches for programs that want local-only or unicast-only networking; set them
// before opening a session. A change affects only configurations built afterwards.
void set_local_only(bool on) noexcept;
bool is_local_only() noexcept;
void set_unicast_only(bool on) noexcept;
bool is_unicast_only() noexcept;

// The configuration texts handed to the layer's JSON5 parser, exactly as built. The peer text
// takes the endpoint verbatim: only an endpoint that zenoh_config has checked may go in.
std::string peer_config_text(std::string_view endpoint);

// Where a ship whose coordinator is reached over loopback listens: on every interface, as the
// layer's default does, and on 127.0.0.1 as well. The layer's gossip hands other peers only the
// non-loopback addresses of an every-interface listener, so on a machine whose only interface is
// loopback a ship would otherwise give its peers no address to reach it at.
inline constexpr std::string_view LOOPBACK_PEER_LISTEN_ENDPOINTS = R"(["tcp/[::]:0","tcp/127.0.0.1:0"])";
// True when the endpoint's host is a loopback address or "localhost" ("tcp/127.0.0.1:7447",
// "tcp/[::1]:7447", "tcp/localhost:7447").
bool is_loopback_endpoint(std::string_view endpoint);
std::string local_client_config_text();
std::string local_router_config_text();
std::string network_router_config_text(bool unicast_only);

// The configuration for the ship role (false) or the coordinator role (true). Never fails towards
// its caller: a refused NEROK_COORD_ADDR falls back to the default, and a built-in text the layer
// refuses is a set-up fault (nk::Fault with the fixed message).
nk::zenoh::Config zenoh_config(bool coordinator_role);

// The layer's configuration with shared memory and the implicit shared-memory transport off.
nk::Result<void> disable_shm_in_config(nk::zenoh::Config& config);
nk::Result<void> disable_implicit_shm_transport(nk::zenoh::Config& config);

// zenoh_config for the role, shared memory off, then the session, blocking until it is open.
nk::Result<nk::zenoh::Session> open_zenoh_session(bool coordinator_role);

// True when a TCP connection to 127.0.0.1:7447 succeeds within 100 ms; closed again at once.
bool local_router_is_running();

}  // namespace nk_sea::network
