//! Queries (get): each reply (ok, error, or the time-out) to a C callback, then completion.

use std::ffi::c_void;
use std::panic::{catch_unwind, AssertUnwindSafe};
use std::sync::atomic::{AtomicBool, Ordering};
use std::sync::Mutex;

use zenoh::bytes::ZBytes;
use zenoh::query::{ConsolidationMode, Reply};
use zenoh::sample::SourceInfo;
use zenoh::Wait;

use crate::payload::{bytes_arg, nkz_bytes, take_bytes};
use crate::session::{nkz_session, timeout_arg};
use crate::{congestion_arg, guard_session, nkz_drop_fn, nkz_string, nkz_view, priority_arg, running, str_arg, Context};

pub const NKZ_REPLY_OK: u8 = 0;
pub const NKZ_REPLY_ERROR: u8 = 1;
pub const NKZ_REPLY_TIMEOUT: u8 = 2;

/// A reply as handed to a get callback; every view is valid during the callback only.
#[repr(C)]
pub struct nkz_reply {
    /// NKZ_REPLY_OK (key and payload), NKZ_REPLY_ERROR (payload: the error reply's payload) or
    /// NKZ_REPLY_TIMEOUT (the query timed out; payload: Zenoh's text, "Timeout").
    pub kind: u8,
    pub key: nkz_view,
    /// Borrowed: nkz_bytes_clone keeps it beyond the callback.
    pub payload: *const nkz_bytes,
}

pub type nkz_reply_fn = extern "C" fn(ctx: *mut c_void, reply: *const nkz_reply);

/// Options of a get. `owned_payload` (when not null; consumed by nkz_session_get on every path) is
/// sent without a copy, else `payload` (a copy) when `has_payload`. `priority` 1..7;
/// `congestion_control` 0 drop, 1 block, 2 block-first; `consolidation` 0 auto (the layer's
/// default), 1 none, 2 monotonic, 3 latest; `timeout_ms` 0: the session's configured default
/// (queries_default_timeout_ms). With `has_source_sn`, the query carries the layer's source info:
/// the session's own id and `source_sn`, which the queryable reads with nkz_query_source.
#[repr(C)]
pub struct nkz_get_options {
    pub has_payload: bool,
    pub payload: nkz_view,
    pub owned_payload: *mut nkz_bytes,
    pub priority: u8,
    pub congestion_control: u8,
    pub consolidation: u8,
    pub timeout_ms: u64,
    pub has_source_sn: bool,
    pub source_sn: u32,
}

fn consolidation_arg(c: u8) -> Result<ConsolidationMode, String> {
    match c {
        0 => Ok(ConsolidationMode::Auto),
        1 => Ok(ConsolidationMode::None),
        2 => Ok(ConsolidationMode::Monotonic),
        3 => Ok(ConsolidationMode::Latest),
        _ => Err(format!("invalid consolidation {c} (0 auto, 1 none, 2 monotonic, 3 latest)")),
    }
}

/// Where an error reply comes from.
enum ErrorSource {
    Queryable,
    /// The session's own time-out (`Session::query`: no replier id).
    SessionTimeout,
    /// The routing core of this or an intermediate node (`QueryCleanup`: replier entity id 0).
    RoutingTimeout,
}

/// Tells a time-out from an error sent by a queryable.
///
/// Zenoh 1.10.2 ends a query that runs out of time in two places, both with an error reply whose
/// payload is "Timeout": the session itself (`Session::query`, reply without a replier id; any
/// consolidated replies are delivered before it), and the routing core of this or an intermediate
/// node (`QueryCleanup`, replier id with entity id 0, which is reserved for the routing core;
/// queryables have entity ids from 1 up, and a queryable's error reply always carries its own).
fn error_source(reply: &Reply, payload: &ZBytes) -> ErrorSource {
    if payload.len() != 7 || payload.to_bytes().as_ref() != b"Timeout" {
        return ErrorSource::Queryable;
    }
    match reply.replier_id() {
        None => ErrorSource::SessionTimeout,
        Some(id) if id.eid() == 0 => ErrorSource::RoutingTimeout,
        Some(_) => ErrorSource::Queryable,
    }
}

/// State of one get: the C callback and context, and the time-out bookkeeping. Dropped by Zenoh
/// once the query is complete: then a routing-core time-out that is still held back is delivered,
/// and the context released (the completion).
struct GetCallback {
    cb: nkz_reply_fn,
    timeout_delivered: AtomicBool,
    pending_timeout: Mutex<Option<ZBytes>>,
    context: Context, // last: released after Drop::drop below has run
}

impl GetCallback {
    fn deliver(&self, kind: u8, key: &[u8], payload: &ZBytes) {
        let view = nkz_reply {
            kind,
            key: if key.is_empty() { nkz_view::empty() } else { nkz_view::of(key) },
            payload: payload as *const ZBytes as *const nkz_bytes,
        };
        (self.cb)(self.context.ptr(), &view);
    }

    fn on_reply(&self, reply: Reply) {
        match reply.result() {
            Ok(sample) => self.deliver(NKZ_REPLY_OK, sample.key_expr().as_str().as_bytes(), sample.payload()),
            Err(e) => {
                let payload = e.payload();
                match error_source(&reply, payload) {
                    ErrorSource::Queryable => self.deliver(NKZ_REPLY_ERROR, b"", payload),
                    ErrorSource::SessionTimeout => {
                        if !self.timeout_delivered.swap(true, Ordering::AcqRel) {
                            self.deliver(NKZ_REPLY_TIMEOUT, b"", payload);
                        }
                    }
                    ErrorSource::RoutingTimeout => {
                        // Held back until the query completes, so that it comes after every reply
                        // (consolidated replies are delivered only at the end).
                        if let Ok(mut p) = self.pending_timeout.lock() {
                            p.get_or_insert_with(|| payload.clone());
                        }
                    }
                }
            }
        }
    }
}

impl Drop for GetCallback {
    fn drop(&mut self) {
        let pending = self.pending_timeout.get_mut().ok().and_then(|p| p.take());
        if let Some(payload) = pending {
            let _running = running::Running::enter();
            if !self.timeout_delivered.swap(true, Ordering::AcqRel) {
                let _ = catch_unwind(AssertUnwindSafe(|| self.deliver(NKZ_REPLY_TIMEOUT, b"", &payload)));
            }
        }
    }
}

/// Issues a query on `selector` (a key expression, optionally followed by '?' and parameters) and
/// calls `cb(ctx, reply)` for each reply, in arrival order; then, when the query is complete (all
/// final responses in, or time-out), `ctx` is released with `drop(ctx)`: that call is the
/// completion. At most one NKZ_REPLY_TIMEOUT is delivered, after any other reply. When the query
/// cannot be issued, `drop(ctx)` is called before this function returns its error.
#[no_mangle]
pub unsafe extern "C" fn nkz_session_get(
    s: *const nkz_session,
    selector: *const u8,
    selector_len: usize,
    opts: *const nkz_get_options,
    cb: Option<nkz_reply_fn>,
    drop: Option<nkz_drop_fn>,
    ctx: *mut c_void,
    err: *mut nkz_string,
) -> i32 {
    let context = Context::new(ctx, drop);
    let owned_payload = if opts.is_null() { None } else { take_bytes((*opts).owned_payload) };
    guard_session(err, s, move || {
        let Some(cb) = cb else {
            return Err("get: null callback".into());
        };
        if s.is_null() {
            return Err("get: null session".into());
        }
        let selector = str_arg(selector, selector_len, "key expression")?.to_string();
        let state = GetCallback {
            cb,
            timeout_delivered: AtomicBool::new(false),
            pending_timeout: Mutex::new(None),
            context,
        };
        let callback = move |reply: Reply| {
            let _ = catch_unwind(AssertUnwindSafe(|| {
                let _running = running::Running::enter();
                state.on_reply(reply)
            }));
        };
        let mut b = (*s).0.get(selector).callback(callback);
        if !opts.is_null() {
            let o = &*opts;
            if let Some(payload) = owned_payload {
                b = b.payload(payload);
            } else if o.has_payload {
                b = b.payload(bytes_arg(o.payload.data, o.payload.len)?);
            }
            b = b
                .priority(priority_arg(o.priority)?)
                .congestion_control(congestion_arg(o.congestion_control)?)
                .consolidation(consolidation_arg(o.consolidation)?);
            if let Some(t) = timeout_arg(o.timeout_ms) {
                b = b.timeout(t);
            }
            if o.has_source_sn {
                b = b.source_info(SourceInfo::new((*s).0.id(), o.source_sn));
            }
        }
        b.wait().map_err(|e| e.to_string())
    })
}
