#include "nk_log/init.hpp"

#include "nk_log/escape.hpp"
#include "nk_log/format.hpp"

#include <nk_common/utf8.hpp>

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace nk_log::init {

namespace {

using format::Format;
using nk::log::Level;

std::string_view trim(std::string_view s) noexcept {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

constexpr LevelFilter lower(LevelFilter a, LevelFilter b) noexcept {
  return static_cast<std::uint8_t>(a) < static_cast<std::uint8_t>(b) ? a : b;
}

// The value of an environment variable, when it is set and valid UTF-8.
struct EnvValue {
  bool set = false;
  bool valid = false;
  std::string_view value;
};

EnvValue read_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return {};
  const std::string_view s(v);
  return {true, nk::is_valid_utf8(s), s};
}

// Writes the whole buffer to standard error, retrying after interruptions and short writes.
void write_stderr(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report to
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

class InstalledLogger final : public nk::log::Logger {
 public:
  InstalledLogger(Filter filter, std::string source, Format format, bool colour)
      : filter_(std::move(filter)), source_(std::move(source)), format_(format), colour_(colour) {}

  bool enabled(Level level, std::string_view target) const noexcept override { return filter_.enabled(level, target); }

  void log(const nk::log::Record& record) noexcept override {
    if (filter_.enabled(record.level, record.target)) write(record.level, record.target, record.message);
  }

  // One line, bypassing the filter: the logger's own reports about its set-up.
  void write(Level level, std::string_view target, std::string_view message) noexcept {
    try {
      std::string line;
      format::append_line(line, level, source_, target, message, format_, colour_);
      line += '\n';
      // One write per line under a lock, so lines from different threads never interleave.
      std::lock_guard lock(out_mutex_);
      write_stderr(line);
    } catch (...) {
      // Out of memory while building a line: the record is lost, the caller carries on.
    }
  }

 private:
  const Filter filter_;
  const std::string source_;
  const Format format_;
  const bool colour_;
  std::mutex out_mutex_;
};

enum class WriteStyle : std::uint8_t { Auto, Always, Never };

WriteStyle parse_write_style(std::string_view v, bool* known) {
  *known = true;
  if (v == "auto") return WriteStyle::Auto;
  if (v == "always") return WriteStyle::Always;
  if (v == "never") return WriteStyle::Never;
  *known = false;
  return WriteStyle::Auto;
}

void install(std::string_view default_source, std::string_view filter_variable, std::string_view default_filter,
             std::span<const ModuleLevel> module_levels) {
  std::vector<std::string> reports;

  const Format format = Format::from_env();
  const EnvValue source_env = read_env("NK_LOG_SOURCE");
  std::string source(source_env.set && source_env.valid ? source_env.value : default_source);
  bool colour = format::colour_stderr();

  std::string_view filter_text = default_filter;
  const EnvValue filter_env = read_env(filter_variable);
  if (filter_env.set) {
    if (filter_env.valid) {
      filter_text = filter_env.value;
    } else {
      reports.push_back(fmt::format("{} is not valid UTF-8; using the filter \"{}\"", filter_variable, default_filter));
    }
  }
  std::vector<std::string> rejected;
  Filter filter = Filter::parse(filter_text, &rejected);
  for (const std::string& d : rejected) {
    reports.push_back(fmt::format("Ignoring invalid log directive \"{}\" in {}", nk::log::escaped(d), filter_variable));
  }

  // Styling: "auto" colours exactly when standard error is a terminal, which the line formatter
  // already decided; "always" keeps that; "never" turns colour off even on a terminal.
  const EnvValue style_env = read_env(STYLE_VARIABLE);
  if (style_env.set) {
    bool known = false;
    const WriteStyle style = parse_write_style(style_env.value, &known);
    if (!known) {
      reports.push_back(fmt::format(
          "Ignoring invalid {} \"{}\"; expected auto, always or never", STYLE_VARIABLE,
          nk::is_valid_utf8(style_env.value) ? nk::log::escaped(style_env.value) : std::string("(not UTF-8)")));
    }
    if (style == WriteStyle::Never) colour = false;
  }

  filter.apply_module_levels(module_levels);

  // Lives for the rest of the process: records may arrive from any thread until exit.
  const LevelFilter max = filter.max_level();
  auto* logger = new InstalledLogger(std::move(filter), std::move(source), format, colour);
  if (!nk::log::set_logger(logger)) {
    delete logger;  // another logger is in force; it stays
    return;
  }
  nk::log::set_max_level(max);
  for (const std::string& r : reports) logger->write(Level::Warn, "nk_log", r);
}

}  // namespace

Filter Filter::parse(std::string_view spec, std::vector<std::string>* rejected) {
  Filter f;
  auto reject = [&](std::string_view d) {
    if (rejected != nullptr) rejected->emplace_back(d);
  };
  std::size_t start = 0;
  while (start <= spec.size()) {
    std::size_t end = spec.find(',', start);
    if (end == std::string_view::npos) end = spec.size();
    const std::string_view d = trim(spec.substr(start, end - start));
    start = end + 1;
    if (d.empty()) continue;
    const std::size_t eq = d.find('=');
    if (eq == std::string_view::npos) {
      // A bare level is the global level; a bare name lets that target say everything.
      if (auto level = nk::log::parse_level_filter(d)) {
        f.global_ = *level;
      } else {
        f.set_level(d, LevelFilter::Trace);
      }
      continue;
    }
    const std::string_view name = trim(d.substr(0, eq));
    const std::string_view value = trim(d.substr(eq + 1));
    if (name.empty() || value.find('=') != std::string_view::npos) {
      reject(d);
      continue;
    }
    if (value.empty()) {
      f.set_level(name, LevelFilter::Trace);
    } else if (auto level = nk::log::parse_level_filter(value)) {
      f.set_level(name, *level);
    } else {
      reject(d);
    }
  }
  return f;
}

void Filter::set_level(std::string_view target, LevelFilter level) {
  for (auto& [name, l] : directives_) {
    if (name == target) {
      l = level;
      return;
    }
  }
  // Keep the longest names first, so the first prefix found is the most specific directive.
  auto at = std::find_if(directives_.begin(), directives_.end(),
                         [&](const auto& d) { return d.first.size() < target.size(); });
  directives_.emplace(at, std::string(target), level);
}

void Filter::apply_module_levels(std::span<const ModuleLevel> module_levels) {
  // Every cap is read from the filter as the environment made it, before any entry changes it,
  // so the list's order does not matter.
  std::vector<LevelFilter> capped;
  capped.reserve(module_levels.size());
  for (const auto& [target, level] : module_levels) capped.push_back(lower(level, level_for(target)));
  for (std::size_t i = 0; i < module_levels.size(); ++i) set_level(module_levels[i].first, capped[i]);
}

std::optional<LevelFilter> Filter::directive_for(std::string_view target) const noexcept {
  for (const auto& [name, level] : directives_) {
    if (target.starts_with(name)) return level;
  }
  return std::nullopt;
}

LevelFilter Filter::level_for(std::string_view target) const noexcept {
  return directive_for(target).value_or(global_);
}

LevelFilter Filter::max_level() const noexcept {
  LevelFilter max = global_;
  for (const auto& d : directives_) {
    if (static_cast<std::uint8_t>(d.second) > static_cast<std::uint8_t>(max)) max = d.second;
  }
  return max;
}

void init_filtered(std::string_view default_source, std::string_view filter_variable, std::string_view default_filter,
                   std::span<const ModuleLevel> module_levels) {
  install(default_source, filter_variable, default_filter, module_levels);
}

void init_filtered(std::string_view default_source, std::string_view filter_variable, std::string_view default_filter,
                   std::initializer_list<ModuleLevel> module_levels) {
  install(default_source, filter_variable, default_filter,
          std::span<const ModuleLevel>(module_levels.begin(), module_levels.size()));
}

void init(std::string_view default_source, std::string_view default_filter) {
  install(default_source, FILTER_VARIABLE, default_filter, {});
}

std::string quieted(std::string_view spec) {
  LevelFilter global = LevelFilter::Info;
  std::size_t start = 0;
  while (start <= spec.size()) {
    std::size_t end = spec.find(',', start);
    if (end == std::string_view::npos) end = spec.size();
    const std::string_view segment = spec.substr(start, end - start);
    start = end + 1;
    if (segment.find('=') != std::string_view::npos) continue;
    global = nk::log::parse_level_filter(trim(segment)).value_or(LevelFilter::Info);
    break;
  }
  const Filter asked = Filter::parse(spec);
  std::string out(spec);
  for (const auto& [target, level] : QUIET_MODULES) {
    const LevelFilter cap = asked.directive_for(target).value_or(global);
    out += fmt::format(",{}={}", target, nk::log::level_filter_name(lower(level, cap)));
  }
  return out;
}

}  // namespace nk_log::init
