/* rat: the C interface a host program uses to join a sea as one ship and exchange matrices.
 *
 * Conventions:
 * - Every function returns RAT_OK (0), RAT_ERROR (-1: the operation failed or was refused) or
 *   RAT_INTERNAL (-2: an internal fault, or an argument the library cannot use, such as text that is
 *   not UTF-8). Each function below lists its statuses and when it gives them.
 * - Log lines: a C host sees none. Every failure, and the ship's own progress, is logged (at level
 *   Error with target "rat" for a failure) through the process's logger, which the library never
 *   installs and which this interface offers no way to install; without one every line is dropped
 *   unwritten, and so are the messaging layer's own. Only a C++ program in the same process that
 *   installs the logger (nk_sea::init_logging) sees them, on standard error.
 * - Text arguments are NUL-terminated UTF-8, borrowed for the call only; the library keeps copies.
 * - Matrix buffers hold rows * cols elements in column-major order (element (r, c) at index
 *   c * rows + r), borrowed for the call only. They are read at the start of a call and, only on
 *   RAT_OK, rewritten in place; on any other status they are left as they were.
 * - Every function blocks its calling thread and may be called from several threads at once.
 *   Calling one from inside the library's own runtime (there is no way to do so from C) is refused
 *   with RAT_ERROR.
 * - States: before the first rat_init there is neither runtime nor ship; rat_init builds the
 *   runtime (one worker thread, kept until the process ends) and stores a started rat, or a
 *   detached one when its limit ran out; rat_deinit releases the stored rat; rat_init may then start
 *   a new one, under the same name or another. After an internal fault inside one of the library's
 *   two slots, calls that need the rat's slot return RAT_ERROR and those that need the runtime's
 *   RAT_INTERNAL.
 */
#ifndef NK_RAT_RAT_H
#define NK_RAT_RAT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RAT_OK 0
#define RAT_ERROR (-1)
#define RAT_INTERNAL (-2)

/* Starts this process's ship of kind Rat under `name` and registers it with the coordinator.
 * `timeout_secs` of 1 or more bounds the start-up; 0 or less waits for the start-up to end.
 * - RAT_OK: the ship is registered; or the limit ran out first, and the library is detached: no ship
 *   and no network traffic, and every exchange returns RAT_OK at once with its buffer unchanged.
 * - RAT_ERROR: `name` is null; a rat is stored already, started or detached ("Rat already
 *   initialized": refused before a second ship is started; of two first calls racing, the later one
 *   is refused once its ship has started, and that ship is ended); `name` cannot form a key (it is
 *   empty, holds '/', '*' or '$', or ends in '#'); the start-up failed: no coordinator answered two
 *   registration attempts of 2 s each (after about 4 s when there is no limit), or a registration
 *   attempt met an error of its own.
 * - RAT_INTERNAL: `name` is not UTF-8; the messaging layer refused the ship's declarations (a name
 *   too long for a key, say); the runtime could not be built. */
int32_t rat_init(const char* name, int32_t timeout_secs);

/* Releases the rat stored by rat_init, ends its ship for good and waits while it ends: its heartbeat
 * stops, exchanges still waiting on the ship (for data or for the coordinator's release) return
 * RAT_ERROR, send tasks of shoots already reported as sent are given their own send limits to
 * finish (a few milliseconds on a healthy link, at most 8 s in all), then the ship's connection is
 * closed. A detached rat is released at once. The runtime stays for the next rat_init.
 * - RAT_OK: the rat (started or detached) is released.
 * - RAT_ERROR: no rat is stored ("Rat not initialized"): before any rat_init, after a failed one, or
 *   a second time. */
int32_t rat_deinit(void);

/* One exchange of the matrix variable `variable`: the coordinator decides whether it is sent to other
 * ships, received from one into `data` (cut to its top-left rows x cols block), or neither. `data`
 * may be null only when rows * cols is 0. `rows` and `cols` are each at most 4294967295, the most a
 * matrix carries between ships. The call waits without a time limit for data to catch and for the
 * coordinator's release of a locked variable; it ends with RAT_ERROR once the ship is shut down:
 * torpedoed, cut off from the coordinator (silent for 800 ms), or ended by rat_deinit from another
 * thread. Such a ship does not reconnect, and each later call on it returns RAT_ERROR at once;
 * rat_deinit and rat_init start a new one.
 * - RAT_OK: shot, caught into `data`, or nothing to exchange; or the library is detached (at once,
 *   `data` unchanged).
 * - RAT_ERROR: `variable` is null; `data` is null with elements; a dimension above 4294967295 (a
 *   negative number cast to size_t, say) or rows * cols elements that do not fit in memory; no rat
 *   is stored (before rat_init, after a failed one or after rat_deinit: "Rat not initialized", or
 *   "Async Runtime not initialized" when no rat_init ever built the runtime); the coordinator gave
 *   no answer within 2 s or refused the variable; a shoot could not be issued (a reliable target's
 *   send failed, at once for one declared dead, or a send queue was full); the catch's source was
 *   declared dead (and has not answered since); the ship was shut down while the call waited, or
 *   before it.
 * - RAT_INTERNAL: `variable` is not UTF-8; the received matrix is smaller than rows x cols, or its
 *   element count does not match its dimensions (`data` unchanged). */
int32_t rat_bacon_u8(const char* variable, uint8_t* data, size_t rows, size_t cols);
int32_t rat_bacon_i32(const char* variable, int32_t* data, size_t rows, size_t cols);
int32_t rat_bacon_f32(const char* variable, float* data, size_t rows, size_t cols);
int32_t rat_bacon_f64(const char* variable, double* data, size_t rows, size_t cols);

#ifdef __cplusplus
}
#endif

#endif /* NK_RAT_RAT_H */
