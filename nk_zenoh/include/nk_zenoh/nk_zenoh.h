/* nk_zenoh: C interface of the Rust binding over the `zenoh` crate (nk_zenoh/src/lib.rs).
 *
 * C++ code uses the RAII wrapper in nk_zenoh/zenoh.hpp instead of these functions.
 *
 * Conventions:
 * - Fallible functions return NKZ_OK (0), NKZ_ERROR (-1: the operation failed) or NKZ_INTERNAL
 *   (-2: a Rust panic was caught). On failure, when `err` is not null, `*err` receives the error
 *   text (Zenoh's own text where Zenoh refused), owned by the caller: release it with
 *   nkz_string_drop. On success `*err` is left untouched.
 * - Text arguments are (pointer, length) pairs of UTF-8, not necessarily NUL-terminated.
 * - nkz_view values handed to callbacks or returned by accessors are borrowed: valid only during the
 *   callback, or while the handle they came from lives.
 * - A callback context (`ctx`) handed to a declaration or a query is released exactly once by a call
 *   of its `drop` function: when Zenoh drops the callback (undeclaration, end of a query, close of
 *   the session), or before the function returns when the declaration or query is refused.
 * - Callbacks run on Zenoh's threads; they must not unwind and must not block.
 * - Every handle can be released from any thread.
 */
#ifndef NK_ZENOH_NK_ZENOH_H
#define NK_ZENOH_NK_ZENOH_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NKZ_OK 0
#define NKZ_ERROR (-1)
#define NKZ_INTERNAL (-2)

/* An owned byte string (UTF-8 text unless stated otherwise); release with nkz_string_drop. */
typedef struct nkz_string {
  uint8_t* data;
  size_t len;
} nkz_string;

/* A borrowed byte run. */
typedef struct nkz_view {
  const uint8_t* data;
  size_t len;
} nkz_view;

void nkz_string_drop(nkz_string* s);

/* ---- Log forwarding --------------------------------------------------------------------------
 * Levels: 1 error, 2 warn, 3 info, 4 debug, 5 trace. Installs a tracing subscriber (and a `log`
 * logger) that forwards every record for which `enabled` returns true to `log`, with its level,
 * target and message (event fields appended as " name=value"). Prints nothing itself. Once per
 * process: a second call returns NKZ_ERROR. */
typedef bool (*nkz_log_enabled_fn)(uint8_t level, const uint8_t* target, size_t target_len);
typedef void (*nkz_log_fn)(uint8_t level, const uint8_t* target, size_t target_len, const uint8_t* message,
                           size_t message_len);
int32_t nkz_install_log_forwarding(nkz_log_enabled_fn enabled, nkz_log_fn log, nkz_string* err);
/* Test aid: emits one record as Zenoh would, through `tracing` (target "nk_zenoh::selftest", field
 * origin="selftest") or, with via_log, through the `log` crate (target "nk_zenoh::selftest_log"). */
void nkz_emit_test_log(uint8_t level, const uint8_t* message, size_t message_len, bool via_log);

#ifdef __cplusplus
}
#endif

#endif /* NK_ZENOH_NK_ZENOH_H */
