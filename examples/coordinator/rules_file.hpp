// The example coordinator's rules file: routing rules and per-route quality-of-service overrides,
// one whitespace-separated line each (format in examples/README.md).
#pragma once

#include <nk_common/result.hpp>
#include <nk_net/rules.hpp>
#include <nk_sea/net/qos.hpp>

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nk_examples::coordinator {

struct QosOverride {
  std::string target;
  std::string variable;
  nk_sea::net::Qos qos;
  bool operator==(const QosOverride&) const = default;
};

struct RulesFile {
  nk_net::Rules rules;
  std::vector<QosOverride> overrides;
  // (variable, ship) of the route lines that end in `locked`: the ship's answers for the variable
  // are locked, so after carrying them out it waits for an `ack SHIP`.
  std::set<std::pair<std::string, std::string>> locked;
};

// The blank- or tab-separated words of a line.
std::vector<std::string_view> split_words(std::string_view line);

// The non-empty names of a comma-separated list.
std::vector<std::string> split_list(std::string_view list);

// Errors name the line: "line 3: ...".
nk::Result<RulesFile> parse_rules(std::string_view text);
nk::Result<RulesFile> read_rules_file(const std::string& path);

// The one plan sent as the answer to a ship's routing question, out of its plans for the variable:
// every shoot merged into one (targets in order, each once, the first shoot's route id), else the
// first catch, else sail. One exchange either shoots or catches, and a ship listed by several
// entries would otherwise reach only the first entry's targets.
nk_net::ActionPlan answer_plan(const std::vector<nk_net::ActionPlan>& plans);

// "sail", "shoot a,b 7", "catch a 7": the plan as written in a rules file.
std::string describe(const nk_net::ActionPlan& plan);

}  // namespace nk_examples::coordinator
