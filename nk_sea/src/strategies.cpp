/*
 * Derives the action plans one ship runs for one variable from the rules: a catch for each entry
 * shooting to it, a shoot for each entry catching from it, then the ship's own plans unchanged.
 */
#include "nk_sea/strategies.hpp"

#include <algorithm>
#include <variant>

namespace nk_sea {

using nk_net::ActionPlan;
using nk_net::VariableHuman;

std::vector<ActionPlan> get_strategies(const nk_net::Rules& rules, std::string_view ship, std::string variable,
                                       const std::optional<std::string>& peer) {
  const auto it = rules.variables.find(variable);
  // An unknown variable gives a single Sail; a known one with nothing matching gives an empty
  // vector.
  if (it == rules.variables.end()) return {ActionPlan::Sail{}};
  const std::vector<VariableHuman>& entries = it->second;

  std::vector<ActionPlan> plans;
  for (const VariableHuman& e : entries) {
    // A given peer narrows only this pass over partner entries; the ship's own plans below are not
    // filtered.
    if (!e.plan || (peer && e.ship != *peer)) continue;
    if (const auto* shoot = std::get_if<ActionPlan::Shoot>(&e.plan->value)) {
      // One catch per entry, however often the ship is listed.
      if (std::find(shoot->targets.begin(), shoot->targets.end(), ship) != shoot->targets.end()) {
        plans.push_back(ActionPlan::Catch{.source = e.ship, .route_id = shoot->route_id});
      }
    } else if (const auto* c = std::get_if<ActionPlan::Catch>(&e.plan->value)) {
      // The shoot targets the catching entry's ship and keeps that entry's route id.
      if (c->source == ship) plans.push_back(ActionPlan::Shoot{.targets = {e.ship}, .route_id = c->route_id});
    }
  }
  for (const VariableHuman& e : entries) {
    // Own plans come after all derived ones, in rule order.
    if (e.plan && e.ship == ship) plans.push_back(*e.plan);
  }
  return plans;
}

}  // namespace nk_sea
