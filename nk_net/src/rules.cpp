/*
 * Gathers every ship a variable's rule names, entry by entry: the entry's ship, then a Shoot's
 * targets or a Catch's source; a linear search drops repeats, keeping first-seen order.
 */
#include <nk_net/rules.hpp>

#include <algorithm>

namespace nk_net {

std::vector<std::string> Rules::all_ships_for_var(std::string_view variable) const {
  std::vector<std::string> ships;
  auto add = [&](const std::string& name) {
    if (std::find(ships.begin(), ships.end(), name) == ships.end()) ships.push_back(name);
  };
  auto it = variables.find(variable);
  // A variable with no rule gives an empty list.
  if (it == variables.end()) return ships;
  for (const VariableHuman& entry : it->second) {
    add(entry.ship);
    if (!entry.plan) continue;
    if (const auto* shoot = std::get_if<ActionPlan::Shoot>(&entry.plan->value)) {
      for (const std::string& t : shoot->targets) add(t);
    } else if (const auto* c = std::get_if<ActionPlan::Catch>(&entry.plan->value)) {
      add(c->source);
    }
  }
  return ships;
}

}  // namespace nk_net
