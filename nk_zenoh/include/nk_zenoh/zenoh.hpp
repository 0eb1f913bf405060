// nk::zenoh: C++ RAII wrapper over the project's Rust binding of the `zenoh` crate (C interface in
// nk_zenoh/nk_zenoh.h).
//
// Rules (they hold for every callback given to this API):
// - callbacks run on Zenoh's own threads: copy what you need and return; never block, never close a
//   session from one;
// - an exception escaping a callback is caught and dropped (forwarded as an ERROR log record when
//   log forwarding is installed); nothing crosses into Rust;
// - the callback objects are destroyed exactly once, on every path (also when a declaration is
//   refused), on whatever thread Zenoh drops them;
// - every handle may be released from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "nk_common/result.hpp"

namespace nk::zenoh {

// ---- Log forwarding ----------------------------------------------------------------------------

enum class LogLevel : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };
using LogEnabledFn = bool (*)(LogLevel, std::string_view target);
using LogFn = void (*)(LogLevel, std::string_view target, std::string_view message);

// Forwards Zenoh's own log records (tracing events and `log` records of its dependencies) to `log`,
// for each record whose level and target `enabled` accepts. `enabled` is asked for every record (no
// caching), so a filter may change at run time. The message is the record's text followed by its
// other fields as " name=value". Nothing is printed by the binding itself, installed or not.
// Once per process: a second call is an error and leaves the first installation in place. Both
// functions are called from Zenoh's threads for the rest of the process; an exception thrown by
// either is swallowed.
nk::Result<void> install_log_forwarding(LogEnabledFn enabled, LogFn log);

// Test aid: emits one record inside the binding as Zenoh would, through `tracing` (target
// "nk_zenoh::selftest", message followed by " origin=\"selftest\"") or, with `via_log`, through the
// `log` crate (target "nk_zenoh::selftest_log", the message alone).
void emit_test_log(LogLevel level, std::string_view message, bool via_log = false) noexcept;

}  // namespace nk::zenoh
