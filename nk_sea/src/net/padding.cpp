/*
 * Pads names to kPaddedLength with trailing '#' and strips them again; names already that long are
 * left unchanged.
 */
#include <nk_sea/net/padding.hpp>

namespace nk_sea::net {

std::string Sea::pad_string(std::string_view name) {
  std::string out(name);
  if (out.size() < kPaddedLength) out.append(kPaddedLength - out.size(), '#');
  return out;
}

std::string Sea::reverse_padding(std::string_view name) {
  // An all-'#' name becomes empty, and a name's own trailing '#' is stripped too.
  const std::size_t end = name.find_last_not_of('#');
  return std::string(end == std::string_view::npos ? std::string_view() : name.substr(0, end + 1));
}

ShipKind Sea::pad_ship_kind_name(ShipKind kind) {
  kind.name = pad_string(kind.name);
  return kind;
}

ShipKind Sea::unpad_ship_kind_name(ShipKind kind) {
  kind.name = reverse_padding(kind.name);
  return kind;
}

}  // namespace nk_sea::net
