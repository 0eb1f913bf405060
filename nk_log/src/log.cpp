#include "nk_log/log.hpp"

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
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

bool set_logger(Logger* logger) noexcept {
  Logger* expected = nullptr;
  return g_logger.compare_exchange_strong(expected, logger, std::memory_order_acq_rel);
}

Logger* logger() noexcept { return g_logger.load(std::memory_order_acquire); }

void set_max_level(std::uint8_t level) noexcept {
  detail::g_max_level.store(level, std::memory_order_relaxed);
}

}  // namespace nk::log
