/* rat: the C interface a host program uses to join a sea as one ship and exchange matrices.
 *
 * Conventions:
 * - Every function returns RAT_OK (0), RAT_ERROR (-1: the operation failed; one line at level
 *   Error, target "rat", says why) or RAT_INTERNAL (-2: an internal fault or an argument the
 *   library cannot use, such as text that is not UTF-8; one line at level Error says so). Log lines
 *   go to the process's logger; they appear only when the host has installed one.
 * - Text arguments are NUL-terminated UTF-8, borrowed for the call only; the library keeps copies.
 * - Matrix buffers hold rows * cols elements in column-major order (element (r, c) at index
 *   c * rows + r), borrowed for the call only. They are read at the start of a call and, only on
 *   RAT_OK, rewritten in place; on any other status they are left as they were.
 * - Every function blocks its calling thread and may be called from several threads at once.
 *   Calling one from inside the library's own runtime (there is no way to do so from C) is refused.
 * - Call rat_init once before exchanging; rat_deinit ends the ship for good, also under exchanges
 *   still running on it. rat_init may then start a new one under the same name.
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

/* Starts this process's ship under `name` and registers it with the coordinator. `timeout_secs` of 1
 * or more bounds the start-up: when it runs out first, the library is detached and every exchange
 * returns RAT_OK at once without touching the network. 0 or less waits for the start-up to end. */
int32_t rat_init(const char* name, int32_t timeout_secs);

/* Ends the ship started by rat_init for good, and waits while it ends: data that shoots already
 * reported as sent is given its own send limit to arrive (a few milliseconds on a healthy link, at
 * most 8 s), then the ship's connection is closed. An exchange still waiting on that ship, for data
 * or for the coordinator's release, returns RAT_ERROR. The runtime stays for the next rat_init. */
int32_t rat_deinit(void);

/* One exchange of the matrix variable `variable`: the coordinator decides whether it is sent to other
 * ships, received from one into `data` (cut to its top-left rows x cols block), or neither. A received
 * matrix smaller than rows x cols gives RAT_INTERNAL and leaves `data` unchanged. `data` may be null
 * only when rows * cols is 0. `rows` and `cols` are each at most 4294967295, the most a matrix
 * carries between ships; a larger one (a negative number cast to size_t, say) gives RAT_ERROR. A
 * call waiting for data or for the coordinator's release returns RAT_ERROR once the ship is shut
 * down: torpedoed, cut off from the coordinator (silent for 800 ms), or ended by rat_deinit from
 * another thread. Such a ship does not reconnect; rat_deinit and rat_init start a new one. */
int32_t rat_bacon_u8(const char* variable, uint8_t* data, size_t rows, size_t cols);
int32_t rat_bacon_i32(const char* variable, int32_t* data, size_t rows, size_t cols);
int32_t rat_bacon_f32(const char* variable, float* data, size_t rows, size_t cols);
int32_t rat_bacon_f64(const char* variable, double* data, size_t rows, size_t cols);

#ifdef __cplusplus
}
#endif

#endif /* NK_RAT_RAT_H */
