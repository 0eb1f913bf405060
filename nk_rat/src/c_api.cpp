// The exported C functions: thin wrappers that turn each outcome into a status and one log line.
#include "nk_rat/rat.h"

#include <nk_common/fault.hpp>
#include <nk_log/log.hpp>
#include <nk_rat/rat.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>

#include "slots.hpp"

namespace {

using nk_rat::detail::kTarget;

void log_fault(const char* what) noexcept {
  try {
    NK_ERROR(kTarget, "Unexpected internal fault: {}", what);
  } catch (...) {
    // Nothing more can be said; the status still tells the host.
  }
}

// The function's message around an error's own text.
struct Message {
  const char* before;
  const char* after;
};

// Runs `body` so that nothing it raises crosses into C: success 0, an error -1 with the function's
// message, a fault -2; one log line for each failure.
template <class F>
std::int32_t guard(Message message, F&& body) noexcept {
  try {
    nk::Result<void> r = body();
    if (r) return RAT_OK;
    // The ship shut down (a torpedo, the lost coordinator, rat_deinit): an end the host learns
    // from the status, not a failure of the call, so no ERROR line for every call that meets it.
    if (r.error().is(nk::ErrorKind::Cancelled)) {
      NK_DEBUG(kTarget, "{}{}{}", message.before, r.error().message, message.after);
    } else {
      NK_ERROR(kTarget, "{}{}{}", message.before, r.error().message, message.after);
    }
    return RAT_ERROR;
  } catch (const std::exception& e) {
    log_fault(e.what());
  } catch (...) {
    log_fault("an exception of unknown type");
  }
  return RAT_INTERNAL;
}

// Rows and columns travel as unsigned 32-bit counts.
constexpr std::size_t kMaxDimension = std::numeric_limits<std::uint32_t>::max();

template <class T>
std::int32_t bacon_c(const char* variable, T* data, std::size_t rows, std::size_t cols) noexcept {
  return guard({"Failed to bacon: ", ""}, [&]() -> nk::Result<void> {
    NK_TRY(std::string_view name, nk_rat::detail::c_text(variable, "the variable name"));
    // A dimension past the wire's 32-bit count could never be sent, and one that is a negative
    // number cast to a size would have the buffer read far past its end.
    if (rows > kMaxDimension || cols > kMaxDimension) {
      return nk::err_of(nk::ErrorKind::Invalid, "a {} x {} matrix has a dimension above {}", rows, cols, kMaxDimension);
    }
    std::size_t n = 0;
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(rows, cols, &n) || __builtin_mul_overflow(n, sizeof(T), &bytes)) {
      return nk::err_of(nk::ErrorKind::Invalid, "a {} x {} matrix does not fit in memory", rows, cols);
    }
    if (data == nullptr && n > 0) {
      return nk::err_of(nk::ErrorKind::Invalid, "the buffer of a {} x {} matrix is a null pointer", rows, cols);
    }
    // Read and written in place: a shoot archives from it, a catch decodes into it.
    return nk_rat::bacon_buffer<T>(std::string(name), std::span<T>(data, n), rows, cols, nk_sea::variable_type_of<T>);
  });
}

}  // namespace

extern "C" {

int32_t rat_init(const char* name, int32_t timeout_secs) {
  return guard({"Could not initialize Rat: ", "."}, [&]() -> nk::Result<void> {
    NK_TRY(std::string_view text, nk_rat::detail::c_text(name, "the ship name"));
    std::optional<std::chrono::seconds> limit;
    if (timeout_secs >= 1) limit = std::chrono::seconds(timeout_secs);
    return nk_rat::init(std::string(text), limit);
  });
}

int32_t rat_deinit(void) {
  return guard({"Could not deinitialize Rat: ", "."}, [] { return nk_rat::deinit(); });
}

int32_t rat_bacon_u8(const char* variable, uint8_t* data, size_t rows, size_t cols) {
  return bacon_c(variable, data, rows, cols);
}
int32_t rat_bacon_i32(const char* variable, int32_t* data, size_t rows, size_t cols) {
  return bacon_c(variable, data, rows, cols);
}
int32_t rat_bacon_f32(const char* variable, float* data, size_t rows, size_t cols) {
  return bacon_c(variable, data, rows, cols);
}
int32_t rat_bacon_f64(const char* variable, double* data, size_t rows, size_t cols) {
  return bacon_c(variable, data, rows, cols);
}

}  // extern "C"
