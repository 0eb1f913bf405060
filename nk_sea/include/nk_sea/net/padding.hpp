// '#' padding of ship names in the join request, and its inverse.
#pragma once

#include <nk_sea/sea.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace nk_sea::net {

struct Sea {
  static constexpr std::size_t kPaddedLength = 64;

  // The name followed by '#' up to 64 bytes; names of 64 bytes or more unchanged (never cut).
  static std::string pad_string(std::string_view name);
  // The name without every trailing '#' (which takes a name's own trailing '#' too).
  static std::string reverse_padding(std::string_view name);
  static ShipKind pad_ship_kind_name(ShipKind kind);
  static ShipKind unpad_ship_kind_name(ShipKind kind);
};

}  // namespace nk_sea::net
