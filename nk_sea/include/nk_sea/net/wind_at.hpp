// One item of a wind batch.
#pragma once

#include <nk_archive/archive.hpp>
#include <nk_net/bag_msg.hpp>

#include <optional>
#include <string>

namespace nk_sea::net {

struct WindAt {
  nk_net::BagMsg msg;
  std::optional<std::string> label;  // carried, left empty by every sender
  using archive_fields = nk_archive::Fields<&WindAt::msg, &WindAt::label>;
  bool operator==(const WindAt&) const = default;
};

}  // namespace nk_sea::net
