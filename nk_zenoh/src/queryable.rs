//! Queryable and owned queries: key, payload (absent / present), replies, and the final response
//! when the query is released.

use std::borrow::Cow;
use std::ffi::c_void;
use std::panic::{catch_unwind, AssertUnwindSafe};
use std::sync::OnceLock;

use zenoh::bytes::ZBytes;
use zenoh::query::{Query, Queryable};
use zenoh::Wait;

use crate::payload::{bytes_arg, nkz_bytes, put_bytes, take_bytes};
use crate::session::nkz_session;
use crate::{congestion_code, guard, guard_session, key_arg, nkz_drop_fn, nkz_string, nkz_view, running, Context};

/// An owned query. Releasing it (nkz_query_drop, from any thread) sends the final response.
pub struct nkz_query {
    query: Query,
    // The payload made contiguous, when Zenoh holds it in several slices.
    contiguous: OnceLock<Vec<u8>>,
}

/// Called with a query whose ownership passes to the callee (release it with nkz_query_drop).
pub type nkz_query_fn = extern "C" fn(ctx: *mut c_void, query: *mut nkz_query);

/// A declared queryable.
pub struct nkz_queryable {
    queryable: Option<Queryable<()>>,
}

/// Declares a queryable on `key` that hands each query to `cb(ctx, query)`. `complete`: whether the
/// queryable declares itself complete for `key`. `ctx` is released with `drop(ctx)` exactly once:
/// after the last call, once the queryable is undeclared or its session closed, or before this
/// function returns when the declaration fails.
#[no_mangle]
pub unsafe extern "C" fn nkz_queryable_declare(
    s: *const nkz_session,
    key: *const u8,
    key_len: usize,
    complete: bool,
    cb: Option<nkz_query_fn>,
    drop: Option<nkz_drop_fn>,
    ctx: *mut c_void,
    out: *mut *mut nkz_queryable,
    err: *mut nkz_string,
) -> i32 {
    let context = Context::new(ctx, drop);
    guard_session(err, s, move || {
        let Some(cb) = cb else {
            return Err("declare_queryable: null callback".into());
        };
        if s.is_null() || out.is_null() {
            return Err("declare_queryable: null argument".into());
        }
        let ke = key_arg(key, key_len)?;
        let queryable = (*s)
            .0
            .declare_queryable(ke)
            .complete(complete)
            .callback(move |query: Query| {
                let _ = catch_unwind(AssertUnwindSafe(|| {
                    let _running = running::Running::enter();
                    let owned = Box::into_raw(Box::new(nkz_query { query, contiguous: OnceLock::new() }));
                    cb(context.ptr(), owned);
                }));
            })
            .wait()
            .map_err(|e| e.to_string())?;
        *out = Box::into_raw(Box::new(nkz_queryable { queryable: Some(queryable) }));
        Ok(())
    })
}

/// Undeclares and releases the queryable. When it returns, its callback is not running (unless
/// called from inside that callback) and its context has been released. Queries already handed out
/// stay valid. Null is ignored.
#[no_mangle]
pub unsafe extern "C" fn nkz_queryable_drop(p: *mut nkz_queryable) {
    if p.is_null() {
        return;
    }
    let _ = catch_unwind(AssertUnwindSafe(|| {
        let mut p = Box::from_raw(p);
        if let Some(q) = p.queryable.take() {
            let undeclare = q.undeclare();
            // Waiting from inside a callback or a context release of this library could wait for
            // the very call that runs it (its own callback, or a session close that is dropping it).
            let _ = if running::any_running_here() {
                undeclare.wait()
            } else {
                undeclare.wait_callbacks().wait()
            };
        }
    }));
}

/// The query's key expression (borrowed; valid while the query lives).
#[no_mangle]
pub unsafe extern "C" fn nkz_query_key(q: *const nkz_query, out: *mut nkz_view) -> i32 {
    guard(std::ptr::null_mut(), || {
        if q.is_null() || out.is_null() {
            return Err("null argument".into());
        }
        *out = nkz_view::of((*q).query.key_expr().as_str().as_bytes());
        Ok(())
    })
}

/// The query's parameters (the selector text after '?', borrowed; empty when none).
#[no_mangle]
pub unsafe extern "C" fn nkz_query_parameters(q: *const nkz_query, out: *mut nkz_view) -> i32 {
    guard(std::ptr::null_mut(), || {
        if q.is_null() || out.is_null() {
            return Err("null argument".into());
        }
        *out = nkz_view::of((*q).query.parameters().as_str().as_bytes());
        Ok(())
    })
}

/// The query's payload (borrowed; valid while the query lives). Returns 1 when the query carries a
/// payload (possibly empty), 0 when it carries none, a negative status on a fault.
#[no_mangle]
pub unsafe extern "C" fn nkz_query_payload(q: *const nkz_query, out: *mut nkz_view) -> i32 {
    let r = catch_unwind(AssertUnwindSafe(|| {
        if q.is_null() || out.is_null() {
            return crate::NKZ_ERROR;
        }
        let q = &*q;
        match q.query.payload() {
            None => {
                *out = nkz_view::empty();
                0
            }
            Some(bytes) => {
                *out = match bytes.to_bytes() {
                    // A single slice: borrowed from the query's own buffer.
                    Cow::Borrowed(b) => nkz_view::of(b),
                    Cow::Owned(v) => nkz_view::of(q.contiguous.get_or_init(|| v)),
                };
                1
            }
        }
    }));
    r.unwrap_or(crate::NKZ_INTERNAL)
}

/// The layer's source info of the query, as its querier set it: the querier's 16-byte id (the
/// layer's little-endian form, zero-filled past its length) into `zid`, its entity id into `*eid`
/// and the sequence number into `*sn`. 1 when the query carries it, 0 when not (outputs
/// untouched), a negative status on a fault.
#[no_mangle]
pub unsafe extern "C" fn nkz_query_source(q: *const nkz_query, zid: *mut u8, eid: *mut u32, sn: *mut u32) -> i32 {
    catch_unwind(AssertUnwindSafe(|| {
        if q.is_null() || zid.is_null() || eid.is_null() || sn.is_null() {
            return crate::NKZ_ERROR;
        }
        match (*q).query.source_info() {
            None => 0,
            Some(info) => {
                let id = info.source_id();
                let bytes = id.zid().to_le_bytes();
                std::ptr::copy_nonoverlapping(bytes.as_ptr(), zid, bytes.len().min(16));
                *eid = id.eid();
                *sn = info.source_sn();
                1
            }
        }
    }))
    .unwrap_or(crate::NKZ_INTERNAL)
}

/// The query's priority (1..7) and congestion control code (0 drop, 1 block, 2 block-first).
#[no_mangle]
pub unsafe extern "C" fn nkz_query_qos(q: *const nkz_query, priority: *mut u8, congestion_control: *mut u8) -> i32 {
    guard(std::ptr::null_mut(), || {
        if q.is_null() || priority.is_null() || congestion_control.is_null() {
            return Err("null argument".into());
        }
        *priority = (*q).query.priority() as u8;
        *congestion_control = congestion_code((*q).query.congestion_control());
        Ok(())
    })
}

/// The query's payload as a payload handle (a second handle on the query's bytes, no copy) into
/// `*out`: 1 when the query carries a payload (possibly empty), 0 when it carries none (`*out`
/// untouched), a negative status on a fault.
#[no_mangle]
pub unsafe extern "C" fn nkz_query_payload_bytes(q: *const nkz_query, out: *mut nkz_bytes) -> i32 {
    catch_unwind(AssertUnwindSafe(|| {
        if q.is_null() || out.is_null() {
            return crate::NKZ_ERROR;
        }
        match (*q).query.payload() {
            None => 0,
            Some(bytes) => {
                put_bytes(out, bytes.clone());
                1
            }
        }
    }))
    .unwrap_or(crate::NKZ_INTERNAL)
}

/// Sends an ordinary reply with `key` and `payload`, without a copy; `payload` is consumed, also on
/// failure.
#[no_mangle]
pub unsafe extern "C" fn nkz_query_reply_owned(
    q: *const nkz_query,
    key: *const u8,
    key_len: usize,
    payload: *mut nkz_bytes,
    err: *mut nkz_string,
) -> i32 {
    let payload = take_bytes(payload);
    guard(err, move || query_reply(q, key, key_len, payload.ok_or("query_reply: null payload")?))
}

unsafe fn query_reply(q: *const nkz_query, key: *const u8, key_len: usize, payload: ZBytes) -> Result<(), String> {
    if q.is_null() {
        return Err("query_reply: null query".into());
    }
    let ke = key_arg(key, key_len)?;
    (*q).query.reply(ke, payload).wait().map_err(|e| e.to_string())
}

/// Sends an error reply carrying `data`.
#[no_mangle]
pub unsafe extern "C" fn nkz_query_reply_err(
    q: *const nkz_query,
    data: *const u8,
    data_len: usize,
    err: *mut nkz_string,
) -> i32 {
    guard(err, || {
        if q.is_null() {
            return Err("query_reply_err: null query".into());
        }
        let payload = bytes_arg(data, data_len)?;
        (*q).query.reply_err(payload).wait().map_err(|e| e.to_string())
    })
}

/// Releases the query, which sends its final response. Any thread. Null is ignored.
#[no_mangle]
pub unsafe extern "C" fn nkz_query_drop(q: *mut nkz_query) {
    if q.is_null() {
        return;
    }
    let _ = catch_unwind(AssertUnwindSafe(|| drop(Box::from_raw(q))));
}
