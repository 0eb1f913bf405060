// Log forwarding: C trampolines between the Rust binding and the C++ callbacks.
#include <atomic>

#include "detail.hpp"
#include "nk_zenoh/zenoh.hpp"

namespace nk::zenoh {

namespace {

std::atomic<LogEnabledFn> g_enabled{nullptr};
std::atomic<LogFn> g_log{nullptr};

LogLevel to_level(std::uint8_t level) noexcept {
  if (level < 1) return LogLevel::Error;
  if (level > 5) return LogLevel::Trace;
  return static_cast<LogLevel>(level);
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

}  // namespace

nk::Result<void> install_log_forwarding(LogEnabledFn enabled, LogFn log) {
  if (enabled == nullptr || log == nullptr) {
    return nk::Error("install_log_forwarding: both callbacks are required");
  }
  // The first caller wins the slots; the Rust side refuses any second installation as well.
  LogEnabledFn no_enabled = nullptr;
  if (!g_enabled.compare_exchange_strong(no_enabled, enabled, std::memory_order_acq_rel)) {
    return nk::Error("install_log_forwarding: log forwarding is already installed in this process");
  }
  g_log.store(log, std::memory_order_release);
  nkz_string err{};
  std::int32_t rc = nkz_install_log_forwarding(&nk_zenoh_log_enabled, &nk_zenoh_log, &err);
  if (rc != NKZ_OK) return detail::take_error(rc, err);
  return nk::ok();
}

void emit_test_log(LogLevel level, std::string_view message, bool via_log) noexcept {
  nkz_emit_test_log(static_cast<std::uint8_t>(level), detail::as_u8(message), message.size(), via_log);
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

}  // namespace detail

}  // namespace nk::zenoh
