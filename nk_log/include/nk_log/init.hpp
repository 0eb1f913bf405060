// Installing the process-wide logger: line shape, source label, level filter and colour, all
// taken from the environment once, at the start of a program.
//
//   NK_LOG         filter: "info" (the default), "warn,nk_sea::client=debug", "nk_sea=trace", "off"
//   NK_LOG_STYLE   auto (default) | always | never: "never" writes no colour even on a terminal
//   NK_LOG_FORMAT  "tagged" for tagged lines, anything else console lines
//   NK_LOG_SOURCE  source label of tagged lines
//
// A filter is a comma-separated list of directives: a bare level sets the global level, and
// `target=level` sets the level of every target that starts with `target` (`nk_sea` covers
// `nk_sea::client`); the longest matching directive wins and a target that none matches takes the
// global level (info when the text names none). A bare target name means `target=trace`.
#pragma once

#include "nk_log/log.hpp"

#include <array>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nk_log::init {

using nk::log::LevelFilter;

inline constexpr std::string_view FILTER_VARIABLE = "NK_LOG";
inline constexpr std::string_view STYLE_VARIABLE = "NK_LOG_STYLE";

using ModuleLevel = std::pair<std::string_view, LevelFilter>;

// Zenoh's own log targets (zenoh 1.10.2) and the most they may say: by default Zenoh reports only
// its warnings, and not even those from the parts that warn about routine events of a session.
inline constexpr std::array<ModuleLevel, 8> QUIET_MODULES{{
    {"zenoh", LevelFilter::Warn},
    {"zenoh::api::admin", LevelFilter::Error},
    {"zenoh::api::session", LevelFilter::Error},
    {"zenoh::net::routing::hat::peer", LevelFilter::Error},
    {"zenoh::net::routing::dispatcher::queries", LevelFilter::Error},
    {"zenoh_transport", LevelFilter::Warn},
    {"zenoh_link", LevelFilter::Warn},
    {"zenoh::net::protocol", LevelFilter::Warn},
}};

// Per-target level filter.
class Filter {
 public:
  Filter() = default;

  // Parses filter text. Directives that do not parse are skipped and, when `rejected` is given,
  // appended to it; the others apply.
  static Filter parse(std::string_view spec, std::vector<std::string>* rejected = nullptr);

  // Sets the level of `target` (and of what starts with it), replacing a directive for that very
  // name; directives for longer names below it stay.
  void set_level(std::string_view target, LevelFilter level);
  // Sets each (target, level), each level capped at what this filter gave that target before the
  // list was applied: the list only ever quiets a target, never lets it say more than asked.
  void apply_module_levels(std::span<const ModuleLevel> module_levels);

  LevelFilter level_for(std::string_view target) const noexcept;
  // The level of the longest directive that `target` starts with; none when only the global
  // level applies.
  std::optional<LevelFilter> directive_for(std::string_view target) const noexcept;
  bool enabled(nk::log::Level level, std::string_view target) const noexcept {
    return nk::log::passes(level, level_for(target));
  }
  LevelFilter global_level() const noexcept { return global_; }
  // The most verbose level any target may log at.
  LevelFilter max_level() const noexcept;

 private:
  LevelFilter global_ = LevelFilter::Info;
  std::vector<std::pair<std::string, LevelFilter>> directives_;  // longest name first
};

// Installs the process-wide logger once; a later call (or a logger someone else installed) leaves
// the first one in force. The filter comes from the variable `filter_variable`, or is
// `default_filter` when that is unset; each of `module_levels` then replaces the directive for its
// very target, capped at the level the filter already gave that target, so that "error" or "off"
// also quiet those targets and "off,zenoh=warn" still lets zenoh warn. Records of the messaging
// layer go through the same filter.
void init_filtered(std::string_view default_source, std::string_view filter_variable, std::string_view default_filter,
                   std::span<const ModuleLevel> module_levels);
void init_filtered(std::string_view default_source, std::string_view filter_variable, std::string_view default_filter,
                   std::initializer_list<ModuleLevel> module_levels);

// init_filtered with NK_LOG and no module levels.
void init(std::string_view default_source, std::string_view default_filter);

// A filter text that keeps the messaging layer quiet: `spec` followed by one directive per
// QUIET_MODULES entry, each capped at the level `spec` gives that target: its longest matching
// directive, else the first bare segment's level (info when that is no level or missing).
std::string quieted(std::string_view spec);

}  // namespace nk_log::init
