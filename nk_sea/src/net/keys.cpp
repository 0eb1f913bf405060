/*
 * Builds key-expression strings for a domain and ship, checks ship names, and reads the domain id.
 * A name passes check_ship_name and then sanitize_key before it becomes a KeyChunk. Each key
 * function places that chunk's text under nerok/{domain}.
 */
#include <nk_sea/net/keys.hpp>

#include <nk_archive/archive.hpp>
#include <nk_log/log.hpp>
#include <nk_sea/sea.hpp>

#include <cstdlib>

namespace nk_sea::net {

namespace {
std::string replace_all(std::string_view text, char from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == from) {
      out += to;
    } else {
      out.push_back(c);
    }
  }
  return out;
}
}  // namespace

std::string sanitize_key(std::string_view segment) {
  // '#' is replaced before '?'. For example, "a#b?" becomes "a_hash_b_qmark_".
  return replace_all(replace_all(segment, '#', "_hash_"), '?', "_qmark_");
}

// Checks run in order and only the first reason found is reported. '/' would split the name across
// key segments, and '*' and '$' carry wildcard meaning in Zenoh key expressions.
nk::Result<void> check_ship_name(std::string_view name) {
  const char* why = nullptr;
  if (name.empty()) {
    why = "it is empty";
  } else if (name.find('/') != std::string_view::npos) {
    why = "it contains '/'";
  } else if (name.find('*') != std::string_view::npos) {
    why = "it contains '*'";
  } else if (name.find('$') != std::string_view::npos) {
    why = "it contains '$'";
  } else if (name.back() == '#') {
    why = "it ends in '#', which cannot be told apart from name padding";
  }
  if (why != nullptr) return nk::err("Ship name {} cannot form a key: {}", quoted(name), why);
  return {};
}

nk::Result<KeyChunk> KeyChunk::from_ship_name(std::string_view name) {
  NK_TRY_VOID(check_ship_name(name));
  return KeyChunk(sanitize_key(name));
}

std::string join_key(std::uint16_t domain) { return fmt::format("nerok/{}/coord/join", domain); }
std::string client_to_coord_key(std::uint16_t domain, const KeyChunk& name) {
  return fmt::format("nerok/{}/clients/{}/coord", domain, name.str());
}
std::string coord_to_client_key(std::uint16_t domain, const KeyChunk& name) {
  return fmt::format("nerok/{}/coord/clients/{}", domain, name.str());
}
std::string client_heartbeat_key(std::uint16_t domain, const KeyChunk& name) {
  return fmt::format("nerok/{}/heartbeat/clients/{}/coord", domain, name.str());
}
std::string data_key(std::uint16_t domain, const KeyChunk& name) {
  return fmt::format("nerok/{}/data/{}", domain, name.str());
}
std::string ping_key(std::uint16_t domain, const KeyChunk& name) {
  return fmt::format("nerok/{}/heartbeat/{}", domain, name.str());
}

// Accepts an optional '+' followed by decimal digits only; empty text, any other character, or a
// value above 65535 gives nullopt.
std::optional<std::uint16_t> parse_domain_id(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value stays at most 655359 and cannot overflow; "65536" fails
    // at its last digit.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// An unset variable and text that is not UTF-8 both fall back to 0 silently; only unparsable text
// logs a warning.
std::uint16_t get_domain_id() {
  const char* raw = std::getenv("NEROK_DOMAIN_ID");
  std::string_view text = raw == nullptr ? std::string_view("0") : std::string_view(raw);
  if (!nk_archive::is_utf8(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) text = "0";
  if (auto id = parse_domain_id(text)) return *id;
  NK_WARN("nk_sea::net", "Invalid NEROK_DOMAIN_ID, selecting default 0");
  return 0;
}

}  // namespace nk_sea::net
