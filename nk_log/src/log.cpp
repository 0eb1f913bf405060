#include "nk_log/log.hpp"

#include <iterator>

namespace nk::log {

namespace {
std::atomic<Logger*> g_logger{nullptr};
}

namespace detail {
std::atomic<std::uint8_t> g_max_level{0};

void write(Level level, std::string_view target, std::string_view message) noexcept {
  if (Logger* l = g_logger.load(std::memory_order_acquire)) l->log(Record{level, target, message});
}
}  // namespace detail

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "TRACE";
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
    const std::string_view want = kNames[i];
    if (name.size() != want.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k) {
      char c = name[k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == want[k];
    }
    if (same) return static_cast<LevelFilter>(i);
  }
  return std::nullopt;
}

bool set_logger(Logger* logger) noexcept {
  Logger* expected = nullptr;
  return g_logger.compare_exchange_strong(expected, logger, std::memory_order_acq_rel);
}

Logger* logger() noexcept { return g_logger.load(std::memory_order_acquire); }

void set_max_level(std::uint8_t level) noexcept { detail::g_max_level.store(level, std::memory_order_relaxed); }

}  // namespace nk::log
