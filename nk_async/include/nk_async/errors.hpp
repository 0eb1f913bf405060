// The errors the runtime layer produces that callers branch on, and how to tell them apart.
//
// Each carries an `nk::ErrorKind`; compare the kind (`is_abort`, `is_timeout`, `is_closed`), never
// the text. The texts are fixed here so that logs read the same everywhere.
#pragma once

#include "nk_common/result.hpp"

namespace nk::async {

// Join errors (kind Aborted).
inline constexpr const char* kTaskAborted = "task was aborted";
inline constexpr const char* kTaskDropped = "task was dropped: its runtime shut down";
// An expired `timeout` (kind TimedOut).
inline constexpr const char* kTimedOut = "deadline has elapsed";
// The other end is gone (kind Closed).
inline constexpr const char* kChannelClosed = "channel closed";
inline constexpr const char* kNoReceivers = "channel has no receivers";
inline constexpr const char* kSenderDropped = "sender dropped without sending";

// A task that was aborted, or dropped with its runtime.
inline bool is_abort(const Error& e) { return e.is(ErrorKind::Aborted); }
inline bool is_timeout(const Error& e) { return e.is(ErrorKind::TimedOut); }
// The other end of a channel is gone: no receiver, no sender, or closed by the receiver.
inline bool is_closed(const Error& e) { return e.is(ErrorKind::Closed); }

namespace detail {
inline Error closed_error() { return Error(ErrorKind::Closed, kChannelClosed); }
}  // namespace detail

}  // namespace nk::async
