// Log forwarding: C trampolines between the Rust binding and the C++ callbacks, and the default sink,
// the process's logging facade.
#include <nk_log/log.hpp>

#include <atomic>
#include <mutex>

#include "detail.hpp"
#include "nk_zenoh/zenoh.hpp"

namespace nk::zenoh {

namespace {

// The C codes number levels as filters do (error 1 to trace 5, 0 in a bound: nothing), the reverse
// of LogLevel's order; they are mapped here and nowhere else.
using nk::log::LevelFilter;
static_assert(NKZ_LOG_ERROR == static_cast<int>(LevelFilter::Error) &&
              NKZ_LOG_WARN == static_cast<int>(LevelFilter::Warn) &&
              NKZ_LOG_INFO == static_cast<int>(LevelFilter::Info) &&
              NKZ_LOG_DEBUG == static_cast<int>(LevelFilter::Debug) &&
              NKZ_LOG_TRACE == static_cast<int>(LevelFilter::Trace) && static_cast<int>(LevelFilter::Off) == 0);

std::uint8_t to_code(LogLevel level) noexcept { return static_cast<std::uint8_t>(nk::log::as_filter(level)); }

std::atomic<LogEnabledFn> g_enabled{nullptr};
std::atomic<LogFn> g_log{nullptr};

// A code outside 1..5 from the binding is taken as the nearest level rather than refused.
LogLevel to_level(std::uint8_t code) noexcept {
  if (code <= NKZ_LOG_ERROR) return LogLevel::Error;
  if (code >= NKZ_LOG_TRACE) return LogLevel::Trace;
  return static_cast<LogLevel::Value>(NKZ_LOG_TRACE - code);
}

extern "C" bool nk_zenoh_log_enabled(std::uint8_t level, const std::uint8_t* target, size_t target_len) {
  LogEnabledFn fn = g_enabled.load(std::memory_order_acquire);
  if (fn == nullptr) return false;
  try {
    return fn(to_level(level), detail::as_sv(target, target_len));
  } catch (...) {
    return false;
  }
}

extern "C" void nk_zenoh_log(std::uint8_t level, const std::uint8_t* target, size_t target_len,
                             const std::uint8_t* message, size_t message_len) {
  LogFn fn = g_log.load(std::memory_order_acquire);
  if (fn == nullptr) return;
  try {
    fn(to_level(level), detail::as_sv(target, target_len), detail::as_sv(message, message_len));
  } catch (...) {
  }
}

// The facade as the sink: the installed logger's filter, its lines.
bool facade_enabled(LogLevel level, std::string_view target) { return nk::log::enabled(level, target); }

void facade_log(LogLevel level, std::string_view target, std::string_view message) {
  nk::log::detail::write(level, target, message);
}

std::uint8_t facade_max_level() noexcept { return nk::log::detail::g_max_level.load(std::memory_order_acquire); }

std::mutex g_install_mutex;  // one installation at a time

nk::Result<void> install(LogEnabledFn enabled, LogFn log, std::uint8_t most_verbose) {
  // The first caller wins the slots; the Rust side refuses any second installation as well.
  LogEnabledFn no_enabled = nullptr;
  if (!g_enabled.compare_exchange_strong(no_enabled, enabled, std::memory_order_acq_rel)) {
    return nk::Error("install_log_forwarding: log forwarding is already installed in this process");
  }
  g_log.store(log, std::memory_order_release);
  nkz_string err{};
  std::int32_t rc = nkz_install_log_forwarding(&nk_zenoh_log_enabled, &nk_zenoh_log, most_verbose, &err);
  if (rc != NKZ_OK) return detail::take_error(rc, err);
  return nk::ok();
}

}  // namespace

nk::Result<void> install_log_forwarding(LogEnabledFn enabled, LogFn log, LogLevel most_verbose) {
  if (enabled == nullptr || log == nullptr) {
    return nk::Error("install_log_forwarding: both callbacks are required");
  }
  std::lock_guard lock(g_install_mutex);
  return install(enabled, log, to_code(most_verbose));
}

void log_filter_changed(std::optional<LogLevel> most_verbose) noexcept {
  nkz_log_filter_changed(most_verbose ? to_code(*most_verbose) : 0);
}

nk::Result<void> forward_log_records() {
  std::lock_guard lock(g_install_mutex);
  LogEnabledFn installed = g_enabled.load(std::memory_order_acquire);
  if (installed == nullptr) return install(&facade_enabled, &facade_log, facade_max_level());
  if (installed != &facade_enabled) {
    return nk::Error("forward_log_records: another log sink is installed in this process");
  }
  nkz_log_filter_changed(facade_max_level());
  return nk::ok();
}

void emit_test_log(LogLevel level, std::string_view message, bool via_log) noexcept {
  nkz_emit_test_log(to_code(level), detail::as_u8(message), message.size(), via_log);
}

namespace detail {

void internal_log(LogLevel level, std::string_view message) noexcept {
  LogEnabledFn enabled = g_enabled.load(std::memory_order_acquire);
  LogFn log = g_log.load(std::memory_order_acquire);
  if (enabled == nullptr || log == nullptr) return;
  try {
    if (enabled(level, "nk_zenoh")) log(level, "nk_zenoh", message);
  } catch (...) {
  }
}

void forward_log_records_unless_installed() noexcept {
  try {
    std::lock_guard lock(g_install_mutex);
    if (g_enabled.load(std::memory_order_acquire) == nullptr) {
      (void)install(&facade_enabled, &facade_log, facade_max_level());
    }
  } catch (...) {
  }
}

}  // namespace detail

}  // namespace nk::zenoh
