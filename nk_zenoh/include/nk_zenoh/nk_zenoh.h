/* nk_zenoh: C interface of the Rust binding over the `zenoh` crate (nk_zenoh/src/lib.rs).
 *
 * C++ code uses the RAII wrapper in nk_zenoh/zenoh.hpp instead of these functions.
 *
 * Conventions:
 * - Fallible functions return NKZ_OK (0), NKZ_ERROR (-1: the operation failed), NKZ_INTERNAL
 *   (-2: a Rust panic was caught) or, for operations of a session or publisher, NKZ_CLOSED (-3: the
 *   operation failed because the session is closed). On failure, when `err` is not null, `*err` receives the error
 *   text (Zenoh's own text where Zenoh refused), owned by the caller: release it with
 *   nkz_string_drop. On success `*err` is left untouched.
 * - Text arguments are (pointer, length) pairs of UTF-8, not necessarily NUL-terminated.
 * - nkz_view values handed to callbacks or returned by accessors are borrowed: valid only during the
 *   callback, or while the handle they came from lives.
 * - A callback context (`ctx`) handed to a declaration or a query is released exactly once by a call
 *   of its `drop` function: when Zenoh drops the callback (undeclaration, end of a query, close of
 *   the session), or before the function returns when the declaration or query is refused.
 * - Callbacks run on Zenoh's threads; they must not unwind and must not block. One entity's callback
 *   may run on several of Zenoh's threads at once.
 * - Puts, replies and gets with a large payload block their caller while the payload is queued
 *   (with block congestion control: until the link's queue has room), as do opening, closing and
 *   undeclaring (these wait for running callbacks).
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
#define NKZ_CLOSED (-3)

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

/* ---- Payloads -------------------------------------------------------------------------------
 * An nkz_bytes holds Zenoh's own bytes (a ZBytes) by value. Move it by copying the struct; keep one
 * live copy only, released exactly once: by nkz_bytes_drop, or by a function that consumes it (the
 * *_owned ones and nkz_get_options.owned_payload consume it on every path, failure included).
 * A `const nkz_bytes*` handed to a callback is borrowed: nkz_bytes_clone keeps it. A sample's
 * `nkz_bytes*` is lent for the callback: nkz_bytes_clone keeps a second handle, nkz_bytes_take takes
 * it over. */
typedef struct nkz_bytes {
  uint64_t opaque[4];
} nkz_bytes;
typedef void (*nkz_drop_fn)(void* ctx);
/* A payload over data[0..len] without a copy. The buffer must stay valid and unchanged until
 * drop(ctx), which runs exactly once, on any thread, when Zenoh lets go of the bytes (possibly after
 * the put, reply or get that sent them has returned), or before this returns when it fails. */
int32_t nkz_bytes_from_owned(const uint8_t* data, size_t len, nkz_drop_fn drop, void* ctx, nkz_bytes* out,
                             nkz_string* err);
int32_t nkz_bytes_copy(const uint8_t* data, size_t len, nkz_bytes* out, nkz_string* err); /* a copy */
int32_t nkz_bytes_clone(const nkz_bytes* b, nkz_bytes* out);                              /* the same bytes, no copy */
/* Moves the payload lent in b to *out (which the caller then owns), leaving b empty. */
int32_t nkz_bytes_take(nkz_bytes* b, nkz_bytes* out);
void nkz_bytes_drop(nkz_bytes* b);
size_t nkz_bytes_len(const nkz_bytes* b);
/* True when the payload is one contiguous run (or empty): *out views it while b lives. False when
 * Zenoh holds it in several slices (a payload received in fragments): use nkz_bytes_copy_to. */
bool nkz_bytes_contiguous(const nkz_bytes* b, nkz_view* out);
/* Copies the whole payload to dst (dst_len >= nkz_bytes_len(b)). */
int32_t nkz_bytes_copy_to(const nkz_bytes* b, uint8_t* dst, size_t dst_len);
/* Copies bytes [offset, offset + len) to dst; fails when the range is not inside the payload. */
int32_t nkz_bytes_copy_range(const nkz_bytes* b, size_t offset, uint8_t* dst, size_t len);

/* ---- Log forwarding --------------------------------------------------------------------------
 * Levels: 1 error, 2 warn, 3 info, 4 debug, 5 trace (0 in a bound: nothing). Installs a tracing
 * subscriber (and a `log` logger) that forwards the records for which `enabled` returns true to
 * `log`, with its level, target and message (event fields appended as " name=value"), and reports
 * caught panics as ERROR records with target "nk_zenoh::panic". Prints nothing itself. `enabled`
 * is asked once per callsite of the layer (a level and a target), never about a level above
 * `max_level`: a record it refuses costs nothing afterwards. When its answers change, call
 * nkz_log_filter_changed with the filter's new most verbose level. Once per process: a second
 * call returns NKZ_ERROR. */
#define NKZ_LOG_ERROR 1
#define NKZ_LOG_WARN 2
#define NKZ_LOG_INFO 3
#define NKZ_LOG_DEBUG 4
#define NKZ_LOG_TRACE 5
typedef bool (*nkz_log_enabled_fn)(uint8_t level, const uint8_t* target, size_t target_len);
typedef void (*nkz_log_fn)(uint8_t level, const uint8_t* target, size_t target_len, const uint8_t* message,
                           size_t message_len);
int32_t nkz_install_log_forwarding(nkz_log_enabled_fn enabled, nkz_log_fn log, uint8_t max_level, nkz_string* err);
void nkz_log_filter_changed(uint8_t max_level);
/* Test aid: emits one record as Zenoh would, through `tracing` (target "nk_zenoh::selftest", field
 * origin="selftest") or, with via_log, through the `log` crate (target "nk_zenoh::selftest_log"). */
void nkz_emit_test_log(uint8_t level, const uint8_t* message, size_t message_len, bool via_log);

/* ---- Configuration ---------------------------------------------------------------------------- */
typedef struct nkz_config nkz_config;
nkz_config* nkz_config_default(void); /* the layer's default (peer, multicast scouting); null on a fault */
nkz_config* nkz_config_clone(const nkz_config* cfg); /* null when cfg is null or on a fault */
int32_t nkz_config_from_json5(const uint8_t* text, size_t text_len, nkz_config** out, nkz_string* err);
int32_t nkz_config_insert_json5(nkz_config* cfg, const uint8_t* key, size_t key_len, const uint8_t* value,
                                size_t value_len, nkz_string* err);
int32_t nkz_config_get_json(const nkz_config* cfg, const uint8_t* key, size_t key_len, nkz_string* out,
                            nkz_string* err);
int32_t nkz_config_to_json(const nkz_config* cfg, nkz_string* out, nkz_string* err);
void nkz_config_drop(nkz_config* cfg);

/* ---- Session ---------------------------------------------------------------------------------- */
typedef struct nkz_session nkz_session;
/* Consumes cfg (also on failure). Blocks until the session is open. */
int32_t nkz_session_open(nkz_config* cfg, nkz_session** out, nkz_string* err);
/* Undeclares everything, ends pending queries, releases every callback context the session holds and
 * waits for running callbacks. The handle stays valid. From inside a callback or a context's drop
 * function of this library the close runs on a thread of its own and this returns at once. */
int32_t nkz_session_close(const nkz_session* s, nkz_string* err);
void nkz_session_drop(nkz_session* s);            /* closes, then releases the handle */
bool nkz_session_is_closed(const nkz_session* s); /* true once closed; null counts as closed */
int32_t nkz_session_zid(const nkz_session* s, nkz_string* out, nkz_string* err);
/* The open session's configuration value at a key path, as JSON text. */
int32_t nkz_session_config_get_json(const nkz_session* s, const uint8_t* key, size_t key_len, nkz_string* out,
                                    nkz_string* err);
/* Comma-separated Zenoh ids of connected routers (routers true) or peers (false). */
int32_t nkz_session_connected_zids(const nkz_session* s, bool routers, nkz_string* out, nkz_string* err);

/* Codes: congestion control 0 drop, 1 block, 2 block-first; priority 1 real-time .. 7 background;
 * reliability 0 best-effort, 1 reliable. */
typedef struct nkz_put_options {
  uint8_t congestion_control;
  uint8_t priority;
  uint8_t reliability;
  bool express;
} nkz_put_options;
/* Puts payload without a copy; consumes it. opts null: the layer's default publication settings. */
int32_t nkz_session_put_owned(const nkz_session* s, const uint8_t* key, size_t key_len, nkz_bytes* payload,
                              const nkz_put_options* opts, nkz_string* err);

/* ---- Publisher -------------------------------------------------------------------------------- */
typedef struct nkz_publisher nkz_publisher;
typedef struct nkz_publisher_options {
  uint8_t reliability;
  uint8_t congestion_control;
  uint8_t priority;
  bool express;
} nkz_publisher_options;
int32_t nkz_publisher_declare(const nkz_session* s, const uint8_t* key, size_t key_len,
                              const nkz_publisher_options* opts, nkz_publisher** out, nkz_string* err);
int32_t nkz_publisher_put_owned(const nkz_publisher* p, nkz_bytes* payload, nkz_string* err); /* consumes */
/* Puts a second handle on payload (no copy); payload stays the caller's. */
int32_t nkz_publisher_put_shared(const nkz_publisher* p, const nkz_bytes* payload, nkz_string* err);
int32_t nkz_publisher_matching(const nkz_publisher* p, bool* out, nkz_string* err);
int32_t nkz_publisher_key(const nkz_publisher* p, nkz_string* out, nkz_string* err);
void nkz_publisher_drop(nkz_publisher* p); /* undeclares */

/* Whether a queryable matching key is known to the session. */
int32_t nkz_session_queryables_matching(const nkz_session* s, const uint8_t* key, size_t key_len, bool* out,
                                        nkz_string* err);

/* ---- Subscriber ------------------------------------------------------------------------------- */
typedef struct nkz_sample {
  nkz_view key;
  nkz_bytes* payload;         /* lent for the callback: nkz_bytes_take or nkz_bytes_clone keeps it */
  uint8_t priority;           /* 1..7 */
  uint8_t congestion_control; /* 0 drop, 1 block, 2 block-first */
  uint8_t reliability;        /* 0 best-effort, 1 reliable */
  uint8_t kind;               /* 0 put, 1 delete */
  bool express;
} nkz_sample;
typedef void (*nkz_sample_fn)(void* ctx, const nkz_sample* sample);

typedef struct nkz_subscriber nkz_subscriber;
int32_t nkz_subscriber_declare(const nkz_session* s, const uint8_t* key, size_t key_len, nkz_sample_fn cb,
                               nkz_drop_fn drop, void* ctx, nkz_subscriber** out, nkz_string* err);
/* Undeclares; on return the callback is not running and ctx is released (unless called from inside a
 * callback or a drop function of this library: then both happen later). */
void nkz_subscriber_drop(nkz_subscriber* p);

/* ---- Queryable and queries -------------------------------------------------------------------- */
typedef struct nkz_query nkz_query;
/* Ownership of query passes to the callee: release it with nkz_query_drop (sends the final response). */
typedef void (*nkz_query_fn)(void* ctx, nkz_query* query);

typedef struct nkz_queryable nkz_queryable;
int32_t nkz_queryable_declare(const nkz_session* s, const uint8_t* key, size_t key_len, bool complete, nkz_query_fn cb,
                              nkz_drop_fn drop, void* ctx, nkz_queryable** out, nkz_string* err);
void nkz_queryable_drop(nkz_queryable* p); /* as nkz_subscriber_drop; queries handed out stay valid */

int32_t nkz_query_key(const nkz_query* q, nkz_view* out);
int32_t nkz_query_parameters(const nkz_query* q, nkz_view* out);
/* 1: payload present (possibly empty) in *out; 0: no payload; negative: fault. */
int32_t nkz_query_payload(const nkz_query* q, nkz_view* out);
/* As nkz_query_payload, with a second handle on the query's bytes (no copy) written to *out. */
int32_t nkz_query_payload_bytes(const nkz_query* q, nkz_bytes* out);
int32_t nkz_query_qos(const nkz_query* q, uint8_t* priority, uint8_t* congestion_control);
/* The source info the querier set: its 16-byte id, entity id and sequence number. 1: present; 0: none
 * (outputs untouched). */
int32_t nkz_query_source(const nkz_query* q, uint8_t zid[16], uint32_t* eid, uint32_t* sn);
int32_t nkz_query_reply_owned(const nkz_query* q, const uint8_t* key, size_t key_len, nkz_bytes* payload,
                              nkz_string* err); /* consumes payload */
int32_t nkz_query_reply_err(const nkz_query* q, const uint8_t* data, size_t data_len, nkz_string* err);
void nkz_query_drop(nkz_query* q); /* sends the final response; any thread */

/* ---- Get -------------------------------------------------------------------------------------- */
#define NKZ_REPLY_OK 0
#define NKZ_REPLY_ERROR 1
#define NKZ_REPLY_TIMEOUT 2
typedef struct nkz_reply {
  uint8_t kind; /* NKZ_REPLY_OK: key and payload; NKZ_REPLY_ERROR: error reply's payload;
                   NKZ_REPLY_TIMEOUT: the query timed out (payload: Zenoh's "Timeout") */
  nkz_view key;
  const nkz_bytes* payload; /* borrowed */
} nkz_reply;
typedef void (*nkz_reply_fn)(void* ctx, const nkz_reply* reply);

typedef struct nkz_get_options {
  bool has_payload; /* send a copy of payload (ignored when owned_payload is set) */
  nkz_view payload;
  nkz_bytes* owned_payload;   /* not null: sent without a copy, consumed by nkz_session_get */
  uint8_t priority;           /* 1..7 */
  uint8_t congestion_control; /* 0 drop, 1 block, 2 block-first */
  uint8_t consolidation;      /* 0 auto (the layer's default), 1 none, 2 monotonic, 3 latest */
  uint64_t timeout_ms;        /* 0: the session's configured default */
  bool has_source_sn;         /* the query carries the layer's source info: the session's id and source_sn */
  uint32_t source_sn;
} nkz_get_options;
/* Calls cb for each reply (at most one NKZ_REPLY_TIMEOUT, after every other reply), then drop(ctx) once
 * the query is complete: that call is the completion. When the query cannot be issued, drop(ctx) runs
 * before the error is returned. opts null: the layer's defaults. */
int32_t nkz_session_get(const nkz_session* s, const uint8_t* selector, size_t selector_len, const nkz_get_options* opts,
                        nkz_reply_fn cb, nkz_drop_fn drop, void* ctx, nkz_string* err);

/* ---- Layout check ------------------------------------------------------------------------------
 * Entry `index` of the binding's table of struct sizes and field offsets as Rust lays them out
 * ("sizeof nkz_view", "nkz_view.len", ...; name is static text). False past the end. A test compares
 * them with the C compiler's. */
bool nkz_layout(size_t index, nkz_view* name, size_t* value);

#ifdef __cplusplus
}
#endif

#endif /* NK_ZENOH_NK_ZENOH_H */
