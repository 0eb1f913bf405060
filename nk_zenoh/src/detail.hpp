// Helpers shared by the wrapper's translation units (not installed).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "nk_common/result.hpp"
#include "nk_zenoh/nk_zenoh.h"
#include "nk_zenoh/zenoh.hpp"

namespace nk::zenoh::detail {

inline std::string_view as_sv(const std::uint8_t* data, size_t len) noexcept {
  if (data == nullptr || len == 0) return {};
  return {reinterpret_cast<const char*>(data), len};
}

inline const std::uint8_t* as_u8(std::string_view s) noexcept {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// Takes ownership of a string returned by the binding.
inline std::string take_string(nkz_string& s) {
  std::string out;
  if (s.data != nullptr) {
    try {
      out.assign(reinterpret_cast<const char*>(s.data), s.len);
    } catch (...) {
      nkz_string_drop(&s);
      throw;
    }
  }
  nkz_string_drop(&s);
  return out;
}

// The error of a failed call: the binding's text (empty text gets a generic one); a refusal of a
// closed session has the kind Closed.
inline nk::Error take_error(std::int32_t rc, nkz_string& err) {
  std::string text = take_string(err);
  if (text.empty()) {
    text = rc == NKZ_INTERNAL ? "internal fault in the Zenoh binding" : "the Zenoh binding reported an error";
  }
  return nk::Error(rc == NKZ_CLOSED ? nk::ErrorKind::Closed : nk::ErrorKind::Other, std::move(text));
}

// Reports a problem of the wrapper itself (for instance an exception escaping a user callback)
// through the installed log forwarding, target "nk_zenoh"; silent when none is installed.
void internal_log(LogLevel level, std::string_view message) noexcept;

// Installs forward_log_records() when no forwarding is installed yet (a session is opening).
void forward_log_records_unless_installed() noexcept;

}  // namespace nk::zenoh::detail
