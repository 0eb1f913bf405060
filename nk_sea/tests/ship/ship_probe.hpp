// Tests' access to a started ship's private state: to fake what no operation of the ship produces
// (a retained payload, a stored sample) and to look at the maps its operations keep.
#pragma once

#include <nk_sea/ship/ship.hpp>

#include "ship/state.hpp"

namespace nk_sea::testing {

struct ShipProbe {
  static ship::detail::ShipState& state(const ship::NetworkShipImpl& ship) { return *ship.state_; }
};

}  // namespace nk_sea::testing
