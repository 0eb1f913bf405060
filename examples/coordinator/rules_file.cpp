/*
 * Turns a rules text into a RulesFile, one line at a time. Route lines add a VariableHuman to that
 * variable's list and may mark the variable/ship pair as locked. Qos lines add a QosOverride. The
 * first bad line stops parsing with an error that cites its line number. read_rules_file loads a
 * whole file and hands it to parse_rules; answer_plan folds several plans into one, and describe
 * prints a plan in the file's own words.
 */
#include "rules_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <variant>

namespace nk_examples::coordinator {

namespace {

using nk_net::ActionPlan;
using nk_sea::net::Durability;
using nk_sea::net::Reliability;

}  // namespace

// Spaces, tabs and carriage returns all separate words, and runs of them give no empty words: "
// a\t b\r" yields {"a", "b"}. The views point into `line`'s storage.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

namespace {

// The end check rejects trailing text such as "12x", and from_chars fails on values above
// 4294967295, so neither is silently cut short.
nk::Result<std::uint32_t> route_id(std::string_view w) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || end != w.data() + w.size())
    return nk::err("route id '{}' is not a 32-bit unsigned number", w);
  return v;
}

}  // namespace

// Empty pieces are dropped: "a,,b," gives {"a", "b"}, and "," gives an empty list, which a shoot
// then rejects.
std::vector<std::string> split_list(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = list.find(',', start);
    std::string_view name =
        list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!name.empty()) out.emplace_back(name);
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

namespace {

// Each plan form needs an exact word count, so extra words are an error rather than ignored.
nk::Result<std::optional<ActionPlan>> plan_of(const std::vector<std::string_view>& w) {
  // w[0] = "route", w[1] = variable, w[2] = ship, then the plan.
  if (w.size() == 3) return std::optional<ActionPlan>();
  if (w[3] == "sail" && w.size() == 4) return std::optional<ActionPlan>(ActionPlan::Sail{});
  if (w[3] == "shoot" && w.size() == 6) {
    auto targets = split_list(w[4]);
    if (targets.empty()) return nk::Error("a shoot needs at least one target");
    auto id = route_id(w[5]);
    if (!id) return std::move(id).error();
    return std::optional<ActionPlan>(ActionPlan::Shoot{.targets = std::move(targets), .route_id = *id});
  }
  if (w[3] == "catch" && w.size() == 6) {
    auto id = route_id(w[5]);
    if (!id) return std::move(id).error();
    return std::optional<ActionPlan>(ActionPlan::Catch{.source = std::string(w[4]), .route_id = *id});
  }
  return nk::Error("expected 'sail', 'shoot TARGET[,TARGET...] ROUTE_ID' or 'catch SOURCE ROUTE_ID'");
}

// When no durability word is given, durability keeps the value-initialised default of qos. Names
// are case-sensitive.
nk::Result<QosOverride> override_of(const std::vector<std::string_view>& w) {
  if (w.size() != 4 && w.size() != 5) return nk::Error("expected 'qos VARIABLE TARGET RELIABILITY [DURABILITY]'");
  QosOverride o{.target = std::string(w[2]), .variable = std::string(w[1]), .qos = {}};
  if (w[3] == "Reliable") {
    o.qos.reliability = Reliability::Reliable;
  } else if (w[3] == "TryReliable") {
    o.qos.reliability = Reliability::TryReliable;
  } else if (w[3] == "BestEffort") {
    o.qos.reliability = Reliability::BestEffort;
  } else {
    return nk::err("unknown reliability '{}' (Reliable, TryReliable, BestEffort)", w[3]);
  }
  if (w.size() == 5) {
    if (w[4] == "Volatile") {
      o.qos.durability = Durability::Volatile;
    } else if (w[4] == "TransientLocal") {
      o.qos.durability = Durability::TransientLocal;
    } else {
      return nk::err("unknown durability '{}' (Volatile, TransientLocal)", w[4]);
    }
  }
  return o;
}

}  // namespace

nk::Result<RulesFile> parse_rules(std::string_view text) {
  RulesFile out;
  std::size_t number = 0;
  std::size_t start = 0;
  // Using <= with start set to size + 1 after the last piece makes a final line without a newline
  // count too. A trailing newline yields one empty line, which is skipped.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    // Blank and comment lines are counted as well, so error messages match the file's line
    // numbers.
    ++number;
    const auto w = split_words(line);
    // Only a first word starting with '#' makes a comment; a '#' later in the line is an ordinary
    // word.
    if (w.empty() || w[0].starts_with("#")) continue;
    if (w[0] == "route" && w.size() >= 3) {
      // A trailing `locked` applies to whatever plan (or none) comes before it.
      auto words = w;
      // Requiring more than three words means "route V locked" is not treated as locked: it names
      // a ship called "locked" with no plan.
      const bool locked = words.size() > 3 && words.back() == "locked";
      if (locked) words.pop_back();
      auto plan = plan_of(words);
      if (!plan) return nk::err("line {}: {}", number, plan.error());
      // Repeated route lines for one variable are all kept, in file order, and duplicates are not
      // removed.
      out.rules.variables[std::string(w[1])].push_back(
          nk_net::VariableHuman{.ship = std::string(w[2]), .plan = std::move(plan).value()});
      if (locked) out.locked.emplace(std::string(w[1]), std::string(w[2]));
    } else if (w[0] == "qos") {
      auto o = override_of(w);
      if (!o) return nk::err("line {}: {}", number, o.error());
      out.overrides.push_back(std::move(o).value());
    } else {
      return nk::err("line {}: expected 'route VARIABLE SHIP [PLAN]' or 'qos VARIABLE TARGET RELIABILITY'", number);
    }
  }
  return out;
}

nk::Result<RulesFile> read_rules_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nk::err("Cannot read rules file '{}'", path);
  std::stringstream ss;
  ss << in.rdbuf();
  auto r = parse_rules(ss.str());
  if (!r) return nk::err("Rules file '{}': {}", path, r.error());
  return r;
}

// Shoots take precedence: their targets are merged in first-seen order without repeats, using the
// route id of the first shoot. For example, shoot a,b 7 plus catch x 3 plus shoot b,c 9 gives
// shoot a,b,c 7. Without any shoot, the first catch wins; with neither, including an empty list,
// the answer is sail.
ActionPlan answer_plan(const std::vector<ActionPlan>& plans) {
  std::optional<ActionPlan::Shoot> merged;
  const ActionPlan* first_catch = nullptr;
  for (const ActionPlan& p : plans) {
    if (const auto* s = std::get_if<ActionPlan::Shoot>(&p.value)) {
      if (!merged) merged = ActionPlan::Shoot{.targets = {}, .route_id = s->route_id};
      for (const std::string& t : s->targets) {
        if (std::find(merged->targets.begin(), merged->targets.end(), t) == merged->targets.end()) {
          merged->targets.push_back(t);
        }
      }
    } else if (std::holds_alternative<ActionPlan::Catch>(p.value) && first_catch == nullptr) {
      first_catch = &p;
    }
  }
  if (merged) return *merged;
  if (first_catch != nullptr) return *first_catch;
  return ActionPlan::Sail{};
}

std::string describe(const ActionPlan& plan) {
  if (const auto* s = std::get_if<ActionPlan::Shoot>(&plan.value)) {
    return fmt::format("shoot {} {}", fmt::join(s->targets, ","), s->route_id);
  }
  if (const auto* c = std::get_if<ActionPlan::Catch>(&plan.value))
    return fmt::format("catch {} {}", c->source, c->route_id);
  return "sail";
}

}  // namespace nk_examples::coordinator
