/*
 * Holds the process-wide logger and the cheap level gate in atomics and supplies the names of
 * levels and filters. `set_logger` can fill the logger slot only while it is empty.
 * `detail::write` hands each formatted record to whatever logger is installed.
 */
#include "nk_log/log.hpp"

#include <iterator>

namespace nk::log {

namespace {
// The acquire loads pair with the acq_rel exchange in `set_logger`, so a thread that sees the
// pointer also sees the logger it points to fully built.
std::atomic<Logger*> g_logger{nullptr};
}

namespace detail {
// Starts at Off so that `enabled` turns every record away before a logger is installed.
std::atomic<std::uint8_t> g_max_level{0};

void write(Level level, std::string_view target, std::string_view message) noexcept {
  // A record that arrives with no logger installed is dropped.
  if (Logger* l = g_logger.load(std::memory_order_acquire)) l->log(Record{level, target, message});
}
}  // namespace detail

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    char y = b[i];
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<Level> Level::from_name(std::string_view name) noexcept {
  // Matching compares against `name()`, so exactly the five upper-case names are accepted, in any
  // letter case.
  for (Value v : {Trace, Debug, Info, Warn, Error}) {
    if (ascii_iequal(name, Level(v).name())) return Level(v);
  }
  return std::nullopt;
}

std::string_view Level::name() const noexcept {
  switch (v_) {
    case Trace:
      return "TRACE";
    case Debug:
      return "DEBUG";
    case Info:
      return "INFO";
    case Warn:
      return "WARN";
    case Error:
      return "ERROR";
  }
  return "INFO";
}

std::string_view Level::colour_code() const noexcept {
  switch (v_) {
    case Trace:
    case Debug:
      return "90";
    case Info:
      return "36";
    case Warn:
      return "33";
    case Error:
      return "31";
  }
  return "36";
}

std::string_view level_filter_name(LevelFilter filter) noexcept {
  switch (filter) {
    case LevelFilter::Off:
      return "OFF";
    case LevelFilter::Error:
      return "ERROR";
    case LevelFilter::Warn:
      return "WARN";
    case LevelFilter::Info:
      return "INFO";
    case LevelFilter::Debug:
      return "DEBUG";
    case LevelFilter::Trace:
      return "TRACE";
  }
  return "OFF";
}

std::optional<LevelFilter> parse_level_filter(std::string_view name) noexcept {
  static constexpr std::string_view kNames[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    // The array index is the LevelFilter number ("warn" is at 2, Warn is 2), so the order of
    // `kNames` must follow the enum.
    if (ascii_iequal(name, kNames[i])) return static_cast<LevelFilter>(i);
  }
  return std::nullopt;
}

bool set_logger(Logger* logger) noexcept {
  Logger* expected = nullptr;
  return g_logger.compare_exchange_strong(expected, logger, std::memory_order_acq_rel);
}

Logger* logger() noexcept { return g_logger.load(std::memory_order_acquire); }

void set_max_level(LevelFilter most_verbose) noexcept {
  // Relaxed ordering is enough here, because this is only a first check and `enabled` still asks
  // the logger.
  detail::g_max_level.store(static_cast<std::uint8_t>(most_verbose), std::memory_order_relaxed);
}

}  // namespace nk::log
