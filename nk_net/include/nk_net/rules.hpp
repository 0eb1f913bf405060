// Name-level routing: what each ship does with a variable, naming ships by name.
#pragma once

#include <nk_archive/archive.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nk_net {

// One ship's action for one variable; `route_id` becomes the data id of the resulting action.
struct ActionPlan {
  struct Sail {
    using archive_variant_fields = nk_archive::Fields<>;
    bool operator==(const Sail&) const = default;
  };
  struct Shoot {
    std::vector<std::string> targets;
    std::uint32_t route_id = 0;
    using archive_variant_fields = nk_archive::Fields<&Shoot::targets, &Shoot::route_id>;
    bool operator==(const Shoot&) const = default;
  };
  struct Catch {
    std::string source;
    std::uint32_t route_id = 0;
    using archive_variant_fields = nk_archive::Fields<&Catch::source, &Catch::route_id>;
    bool operator==(const Catch&) const = default;
  };

  std::variant<Sail, Shoot, Catch> value;
  static constexpr auto archive_variant = &ActionPlan::value;

  ActionPlan() = default;
  template <class V>
    requires std::is_constructible_v<decltype(value), V&&>
  ActionPlan(V&& v) : value(std::forward<V>(v)) {}
  bool operator==(const ActionPlan&) const = default;
};

// One ship's entry in the routing rule of one variable.
struct VariableHuman {
  std::string ship;
  std::optional<ActionPlan> plan;
  using archive_fields = nk_archive::Fields<&VariableHuman::ship, &VariableHuman::plan>;
  bool operator==(const VariableHuman&) const = default;
};

// The coordinator side's routing rule table (not archived).
struct Rules {
  // Variable name -> its entries, in rule order.
  std::map<std::string, std::vector<VariableHuman>, std::less<>> variables;

  // The ships named in a variable's rule: each entry's ship and every ship its plan names, in
  // rule order, each once.
  std::vector<std::string> all_ships_for_var(std::string_view variable) const;
};

}  // namespace nk_net
