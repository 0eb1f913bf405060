// The process-wide logging facade. Libraries log through the NK_* macros with their target
// ("nk_sea::client", "rat", ...); nothing is written until a logger is installed, and a record
// the logger does not want is never formatted.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace nk::log {

// How much a filter lets through, from nothing (Off) to everything (Trace); a record passes a filter
// when its level is at or below it.
enum class LevelFilter : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The level of a record: the one level type of the process, used by the facade, the line format
// (nk_log::format::LogLevel) and the messaging layer's log forwarding (nk::zenoh::LogLevel).
// Least severe first, Trace 0 to Error 4: the order names are matched in. A class rather than a
// plain enum so that it carries its names; it converts to and from its `Value`, so `Level::Warn`
// and switches work as on an enum. Ordering comparisons are deleted: ask `passes` or `as_filter`,
// so that no reader has to remember which way the numbers run.
class Level {
 public:
  enum Value : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

  constexpr Level(Value v) noexcept : v_(v) {}
  constexpr operator Value() const noexcept { return v_; }

  // "TRACE", "debug", "Warn", ...: ASCII letter case is ignored; "WARNING" and "" give nothing.
  static std::optional<Level> from_name(std::string_view name) noexcept;

  std::string_view name() const noexcept;         // "TRACE" ... "ERROR", upper case
  std::string_view colour_code() const noexcept;  // ANSI SGR code: "90", "36", "33", "31"

  friend bool operator<(Level, Level) = delete;
  friend bool operator<=(Level, Level) = delete;
  friend bool operator>(Level, Level) = delete;
  friend bool operator>=(Level, Level) = delete;

 private:
  Value v_;
};

// The least verbose filter that lets `level` through: Error gives LevelFilter::Error, Trace gives
// LevelFilter::Trace.
constexpr LevelFilter as_filter(Level level) noexcept {
  return static_cast<LevelFilter>(static_cast<std::uint8_t>(LevelFilter::Trace) - static_cast<std::uint8_t>(level));
}

std::string_view level_filter_name(LevelFilter filter) noexcept;  // "OFF", "ERROR", ... "TRACE"
// "off", "error", "warn", "info", "debug", "trace" in any letter case; anything else gives nothing.
std::optional<LevelFilter> parse_level_filter(std::string_view name) noexcept;

constexpr bool passes(Level level, LevelFilter filter) noexcept { return as_filter(level) <= filter; }

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const noexcept = 0;
  virtual void log(const Record& record) noexcept = 0;
};

// Installs the process-wide logger; the first call wins and later ones return false.
// The logger must live for the rest of the process.
bool set_logger(Logger* logger) noexcept;
Logger* logger() noexcept;

namespace detail {
// Most verbose level any target may log at, as a LevelFilter number; 0 (Off) while no logger is
// installed. A cheap first check.
extern std::atomic<std::uint8_t> g_max_level;
void write(Level level, std::string_view target, std::string_view message) noexcept;
}  // namespace detail

// Lowers or raises the cheap first check; the installed logger calls it with its most verbose level.
void set_max_level(LevelFilter most_verbose) noexcept;

inline bool enabled(Level level, std::string_view target) noexcept {
  if (static_cast<std::uint8_t>(as_filter(level)) > detail::g_max_level.load(std::memory_order_relaxed)) return false;
  Logger* l = logger();
  return l != nullptr && l->enabled(level, target);
}

}  // namespace nk::log

#define NK_LOG(level, target, ...)                                               \
  do {                                                                           \
    if (::nk::log::enabled((level), (target))) {                                 \
      try {                                                                      \
        ::nk::log::detail::write((level), (target), ::fmt::format(__VA_ARGS__)); \
      } catch (...) {                                                            \
      }                                                                          \
    }                                                                            \
  } while (0)

#define NK_ERROR(target, ...) NK_LOG(::nk::log::Level::Error, target, __VA_ARGS__)
#define NK_WARN(target, ...) NK_LOG(::nk::log::Level::Warn, target, __VA_ARGS__)
#define NK_INFO(target, ...) NK_LOG(::nk::log::Level::Info, target, __VA_ARGS__)
#define NK_DEBUG(target, ...) NK_LOG(::nk::log::Level::Debug, target, __VA_ARGS__)
#define NK_TRACE(target, ...) NK_LOG(::nk::log::Level::Trace, target, __VA_ARGS__)
