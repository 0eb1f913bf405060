// Routing strategies: one ship's plans for one variable, read off the coordinator's rules.
#pragma once

#include <nk_net/rules.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nk_sea {

// The plans of `ship` for `variable`: first the plans that other entries imply for it (a shoot that
// lists the ship makes it catch from the shooter; a catch from the ship makes it shoot to the
// catcher), in rule order, then the ship's own plans, in rule order. With `peer` set, only that
// ship's entries imply plans. Names compare byte for byte (no unpadding, no case folding).
// A variable the rules do not know, or empty rules, gives exactly one Sail; a known variable in
// which the ship takes no part gives an empty list.
std::vector<nk_net::ActionPlan> get_strategies(const nk_net::Rules& rules, std::string_view ship, std::string variable,
                                               const std::optional<std::string>& peer = std::nullopt);

}  // namespace nk_sea
