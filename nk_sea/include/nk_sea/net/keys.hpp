// Key expressions on which ships and the coordinator meet, and the domain id that prefixes them.
//
//   nerok/{domain}/coord/join                      ship -> coordinator, JoinRequest packets
//   nerok/{domain}/clients/{name}/coord            ship -> coordinator, packets
//   nerok/{domain}/coord/clients/{name}            coordinator -> ship, packets
//   nerok/{domain}/heartbeat/clients/{name}/coord  ship -> coordinator, one-byte heartbeats
//   nerok/{domain}/data/{name}                     ship -> ship, data payloads
//   nerok/{domain}/heartbeat/{name}                ship -> ship, pings
#pragma once

#include <nk_common/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nk_sea::net {

// Every '#' becomes "_hash_", then every '?' becomes "_qmark_"; nothing else changes.
std::string sanitize_key(std::string_view segment);

// A ship name checked and sanitised so that it forms exactly one key segment. Names that are
// empty, contain '/', '*' or '$' (which would add segments or wildcards), or end in '#' (which
// cannot be told apart from the padding that the join request adds) are refused.
class KeyChunk {
 public:
  static nk::Result<KeyChunk> from_ship_name(std::string_view name);
  const std::string& str() const noexcept { return chunk_; }

 private:
  explicit KeyChunk(std::string chunk) : chunk_(std::move(chunk)) {}
  std::string chunk_;
};

// Why a ship name cannot form a key chunk, if it cannot.
nk::Result<void> check_ship_name(std::string_view name);

std::string join_key(std::uint16_t domain);
std::string client_to_coord_key(std::uint16_t domain, const KeyChunk& name);
std::string coord_to_client_key(std::uint16_t domain, const KeyChunk& name);
std::string client_heartbeat_key(std::uint16_t domain, const KeyChunk& name);
std::string data_key(std::uint16_t domain, const KeyChunk& name);
std::string ping_key(std::uint16_t domain, const KeyChunk& name);

// Domain id from NEROK_DOMAIN_ID: 0 when unset or not Unicode; otherwise an optional '+' and
// decimal digits up to 65535, anything else logs a warning and gives 0.
std::uint16_t get_domain_id();
// The parsing rule alone: nullopt for text that is not a valid domain id.
std::optional<std::uint16_t> parse_domain_id(std::string_view text) noexcept;

}  // namespace nk_sea::net
