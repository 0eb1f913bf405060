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

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level) noexcept;  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

// How much a filter lets through, from nothing (Off) to everything (Trace); a record passes a filter
// when its level is at or below it.
enum class LevelFilter : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_filter_name(LevelFilter filter) noexcept;  // "OFF", "ERROR", ... "TRACE"
// "off", "error", "warn", "info", "debug", "trace" in any letter case; anything else gives nothing.
std::optional<LevelFilter> parse_level_filter(std::string_view name) noexcept;

constexpr bool passes(Level level, LevelFilter filter) noexcept {
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter);
}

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
// Most verbose level any target may log at; 0 while no logger is installed. A cheap first check.
extern std::atomic<std::uint8_t> g_max_level;
void write(Level level, std::string_view target, std::string_view message) noexcept;
}  // namespace detail

// Lowers or raises the cheap first check; the installed logger calls it with its most verbose level.
void set_max_level(std::uint8_t level) noexcept;

inline bool enabled(Level level, std::string_view target) noexcept {
  if (static_cast<std::uint8_t>(level) > detail::g_max_level.load(std::memory_order_relaxed)) return false;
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
