//! Session, plain put, publisher.

use std::panic::{catch_unwind, AssertUnwindSafe};
use std::sync::{Arc, Mutex, RwLock, Weak};
use std::time::Duration;

use zenoh::bytes::ZBytes;
use zenoh::pubsub::Publisher;
use zenoh::{Session, Wait};

use crate::payload::{bytes_ref, nkz_bytes, take_bytes};
use crate::config::nkz_config;
use crate::{congestion_arg, guard, guard_session, key_arg, nkz_string, NKZ_CLOSED, NKZ_ERROR, priority_arg, reliability_arg, running, set_string, str_arg};

/// An open session, and the publishers declared on it.
pub struct nkz_session(pub(crate) Session, Publishers);

/// A declared publisher, shared between its handle and its session's list: the session's close takes
/// it out and undeclares it first. Zenoh 1.10.2 keeps a closed session's runtime, configuration and
/// transport manager (about 14 KB) for good when a publisher of it is still declared at the close.
type PublisherCell = Arc<RwLock<Option<Publisher<'static>>>>;

#[derive(Default, Clone)]
struct Publishers(Arc<Mutex<Vec<Weak<RwLock<Option<Publisher<'static>>>>>>>);

impl Publishers {
    fn add(&self, cell: &PublisherCell) {
        let mut list = self.0.lock().unwrap_or_else(|e| e.into_inner());
        list.retain(|w| w.strong_count() > 0);
        list.push(Arc::downgrade(cell));
    }

    /// Undeclares every publisher still declared; a put running on one finishes first.
    fn undeclare_all(&self) {
        let cells: Vec<_> = {
            let mut list = self.0.lock().unwrap_or_else(|e| e.into_inner());
            std::mem::take(&mut *list)
        };
        for cell in cells.iter().filter_map(Weak::upgrade) {
            let taken = cell.write().unwrap_or_else(|e| e.into_inner()).take();
            if let Some(publisher) = taken {
                let _ = publisher.undeclare().wait();
            }
        }
    }
}

/// Opens a session with `cfg`, which is consumed (released) whether or not the opening succeeds.
/// Blocks until the session is open.
#[no_mangle]
pub unsafe extern "C" fn nkz_session_open(cfg: *mut nkz_config, out: *mut *mut nkz_session, err: *mut nkz_string) -> i32 {
    let cfg = if cfg.is_null() { None } else { Some(Box::from_raw(cfg)) };
    guard(err, move || {
        let Some(cfg) = cfg else {
            return Err("session_open: null configuration".into());
        };
        if out.is_null() {
            return Err("session_open: null output".into());
        }
        let session = zenoh::open(cfg.0).wait().map_err(|e| e.to_string())?;
        *out = Box::into_raw(Box::new(nkz_session(session, Publishers::default())));
        Ok(())
    })
}

/// Closes the session: undeclares everything declared on it, ends its pending queries and releases
/// every callback context that it holds, waiting for callbacks that are running to return. The
/// handle stays valid (release it with nkz_session_drop); later operations on it fail. Closing
/// twice is harmless. From inside a callback the close runs on a thread of its own (see `close`).
#[no_mangle]
pub unsafe extern "C" fn nkz_session_close(s: *const nkz_session, err: *mut nkz_string) -> i32 {
    guard(err, || {
        if s.is_null() {
            return Err("session_close: null session".into());
        }
        // A clone: the close may release the context that owns this very handle, which is then
        // dropped (on this thread) before the close returns.
        let session = (*s).0.clone();
        close(&session, &(*s).1)
    })
}

/// Closes, waiting for running callbacks and for the release of every callback context. From inside
/// one of this library's callbacks or context releases Zenoh would deadlock, waiting for the very
/// call that runs the close: there the close is handed to a thread of its own and this returns at
/// once.
fn close(session: &Session, publishers: &Publishers) -> Result<(), String> {
    if running::any_running_here() {
        let session = session.clone();
        let publishers = publishers.clone();
        std::thread::Builder::new()
            .name("nk_zenoh-close".into())
            .spawn(move || {
                let _ = catch_unwind(AssertUnwindSafe(|| {
                    publishers.undeclare_all();
                    session.close().wait()
                }));
            })
            .map_err(|e| format!("cannot start a thread to close the session: {e}"))?;
        return Ok(());
    }
    publishers.undeclare_all();
    session.close().wait_callbacks().wait().map_err(|e| e.to_string())
}

/// Closes (as nkz_session_close) and releases the session handle. Null is ignored.
#[no_mangle]
pub unsafe extern "C" fn nkz_session_drop(s: *mut nkz_session) {
    if s.is_null() {
        return;
    }
    let _ = std::panic::catch_unwind(std::panic::AssertUnwindSafe(|| {
        let s = Box::from_raw(s);
        let _ = close(&s.0, &s.1);
        drop(s);
    }));
}

/// Whether the session has been closed (by nkz_session_close or nkz_session_drop). Null counts as closed.
#[no_mangle]
pub unsafe extern "C" fn nkz_session_is_closed(s: *const nkz_session) -> bool {
    match s.as_ref() {
        None => true,
        Some(s) => catch_unwind(AssertUnwindSafe(|| s.0.is_closed())).unwrap_or(true),
    }
}

/// The session's Zenoh id (hex text) into `*out`.
#[no_mangle]
pub unsafe extern "C" fn nkz_session_zid(s: *const nkz_session, out: *mut nkz_string, err: *mut nkz_string) -> i32 {
    guard(err, || {
        if s.is_null() || out.is_null() {
            return Err("session_zid: null argument".into());
        }
        set_string(out, (*s).0.zid().to_string());
        Ok(())
    })
}

/// Reads the value at the key path `key` of the open session's configuration as JSON text into
/// `*out` (release it with nkz_string_drop).
#[no_mangle]
pub unsafe extern "C" fn nkz_session_config_get_json(
    s: *const nkz_session,
    key: *const u8,
    key_len: usize,
    out: *mut nkz_string,
    err: *mut nkz_string,
) -> i32 {
    guard(err, || {
        if s.is_null() || out.is_null() {
            return Err("session_config_get_json: null argument".into());
        }
        let key = str_arg(key, key_len, "configuration key")?;
        let json = (*s).0.config().get(key).map_err(|e| e.to_string())?;
        set_string(out, json);
        Ok(())
    })
}

/// Zenoh ids of the routers (`routers` true) or peers (false) this session is connected to, as one
/// text with the ids separated by a comma (empty when none), into `*out`.
#[no_mangle]
pub unsafe extern "C" fn nkz_session_connected_zids(
    s: *const nkz_session,
    routers: bool,
    out: *mut nkz_string,
    err: *mut nkz_string,
) -> i32 {
    guard(err, || {
        if s.is_null() || out.is_null() {
            return Err("session_connected_zids: null argument".into());
        }
        let info = (*s).0.info();
        let ids: Vec<String> = if routers {
            info.routers_zid().wait().map(|z| z.to_string()).collect()
        } else {
            info.peers_zid().wait().map(|z| z.to_string()).collect()
        };
        set_string(out, ids.join(","));
        Ok(())
    })
}

/// Options of a put. Codes: congestion control 0 drop, 1 block, 2 block-first; priority 1 (real
/// time) to 7 (background); reliability 0 best-effort, 1 reliable.
#[repr(C)]
pub struct nkz_put_options {
    pub congestion_control: u8,
    pub priority: u8,
    pub reliability: u8,
    pub express: bool,
}

/// Puts `payload` on `key` without a copy; `payload` is consumed, also on failure.
#[no_mangle]
pub unsafe extern "C" fn nkz_session_put_owned(
    s: *const nkz_session,
    key: *const u8,
    key_len: usize,
    payload: *mut nkz_bytes,
    opts: *const nkz_put_options,
    err: *mut nkz_string,
) -> i32 {
    let payload = take_bytes(payload);
    guard_session(err, s, move || {
        let payload = payload.ok_or("put: null payload")?;
        session_put(s, key, key_len, payload, opts)
    })
}

unsafe fn session_put(
    s: *const nkz_session,
    key: *const u8,
    key_len: usize,
    payload: ZBytes,
    opts: *const nkz_put_options,
) -> Result<(), String> {
    if s.is_null() {
        return Err("put: null session".into());
    }
    let ke = key_arg(key, key_len)?;
    let mut b = (*s).0.put(ke, payload);
    if !opts.is_null() {
        let o = &*opts;
        b = b
            .congestion_control(congestion_arg(o.congestion_control)?)
            .priority(priority_arg(o.priority)?)
            .reliability(reliability_arg(o.reliability)?)
            .express(o.express);
    }
    b.wait().map_err(|e| e.to_string())
}

/// A declared publisher (empty once undeclared, by its drop or its session's close), and its session
/// (to tell a closed session's refusal apart).
pub struct nkz_publisher {
    publisher: PublisherCell,
    session: Session,
}

/// Options of a publisher (codes as in nkz_put_options).
#[repr(C)]
pub struct nkz_publisher_options {
    pub reliability: u8,
    pub congestion_control: u8,
    pub priority: u8,
    pub express: bool,
}

/// Declares a publisher on `key`.
#[no_mangle]
pub unsafe extern "C" fn nkz_publisher_declare(
    s: *const nkz_session,
    key: *const u8,
    key_len: usize,
    opts: *const nkz_publisher_options,
    out: *mut *mut nkz_publisher,
    err: *mut nkz_string,
) -> i32 {
    guard_session(err, s, || {
        if s.is_null() || out.is_null() {
            return Err("declare_publisher: null argument".into());
        }
        let ke = key_arg(key, key_len)?;
        let mut b = (*s).0.declare_publisher(ke);
        if !opts.is_null() {
            let o = &*opts;
            b = b
                .reliability(reliability_arg(o.reliability)?)
                .congestion_control(congestion_arg(o.congestion_control)?)
                .priority(priority_arg(o.priority)?)
                .express(o.express);
        }
        let publisher: PublisherCell = Arc::new(RwLock::new(Some(b.wait().map_err(|e| e.to_string())?)));
        (*s).1.add(&publisher);
        *out = Box::into_raw(Box::new(nkz_publisher { publisher, session: (*s).0.clone() }));
        Ok(())
    })
}

/// Puts `payload` through the publisher without a copy; `payload` is consumed, also on failure.
#[no_mangle]
pub unsafe extern "C" fn nkz_publisher_put_owned(p: *const nkz_publisher, payload: *mut nkz_bytes, err: *mut nkz_string) -> i32 {
    let payload = take_bytes(payload);
    guard_publisher(err, p, move || publisher_put(p, payload.ok_or("publisher_put: null payload")?))
}

/// Puts a second handle on `payload` (the same bytes, no copy) through the publisher; `payload`
/// stays the caller's. Saves a caller that keeps its payload the clone's own crossing.
#[no_mangle]
pub unsafe extern "C" fn nkz_publisher_put_shared(p: *const nkz_publisher, payload: *const nkz_bytes, err: *mut nkz_string) -> i32 {
    guard_publisher(err, p, || publisher_put(p, bytes_ref(payload).ok_or("publisher_put: null payload")?.clone()))
}

unsafe fn guard_publisher<F: FnOnce() -> Result<(), String>>(err: *mut nkz_string, p: *const nkz_publisher, f: F) -> i32 {
    let rc = guard(err, f);
    if rc == NKZ_ERROR && p.as_ref().is_some_and(|p| p.session.is_closed()) {
        NKZ_CLOSED
    } else {
        rc
    }
}

/// Runs `f` on the declared publisher behind `p`; `what` names the call in the errors.
unsafe fn with_publisher<T>(
    p: *const nkz_publisher,
    what: &str,
    f: impl FnOnce(&Publisher<'static>) -> Result<T, String>,
) -> Result<T, String> {
    let Some(p) = p.as_ref() else {
        return Err(format!("{what}: null publisher"));
    };
    let cell = p.publisher.read().unwrap_or_else(|e| e.into_inner());
    match cell.as_ref() {
        Some(publisher) => f(publisher),
        None => Err(format!("{what}: the publisher was undeclared with its closed session")),
    }
}

unsafe fn publisher_put(p: *const nkz_publisher, payload: ZBytes) -> Result<(), String> {
    with_publisher(p, "publisher_put", |publisher| publisher.put(payload).wait().map_err(|e| e.to_string()))
}

/// Whether at least one subscriber matches the publisher's key expression (as far as this session knows).
#[no_mangle]
pub unsafe extern "C" fn nkz_publisher_matching(p: *const nkz_publisher, out: *mut bool, err: *mut nkz_string) -> i32 {
    guard(err, || {
        if out.is_null() {
            return Err("publisher_matching: null output".into());
        }
        *out = with_publisher(p, "publisher_matching", |publisher| {
            Ok(publisher.matching_status().wait().map_err(|e| e.to_string())?.matching())
        })?;
        Ok(())
    })
}

/// The publisher's key expression into `*out`.
#[no_mangle]
pub unsafe extern "C" fn nkz_publisher_key(p: *const nkz_publisher, out: *mut nkz_string, err: *mut nkz_string) -> i32 {
    guard(err, || {
        if out.is_null() {
            return Err("publisher_key: null output".into());
        }
        let key = with_publisher(p, "publisher_key", |publisher| Ok(publisher.key_expr().as_str().to_string()))?;
        set_string(out, key);
        Ok(())
    })
}

/// Undeclares and releases the publisher. Null is ignored.
#[no_mangle]
pub unsafe extern "C" fn nkz_publisher_drop(p: *mut nkz_publisher) {
    if p.is_null() {
        return;
    }
    let _ = std::panic::catch_unwind(std::panic::AssertUnwindSafe(|| {
        let p = Box::from_raw(p);
        let taken = p.publisher.write().unwrap_or_else(|e| e.into_inner()).take();
        if let Some(publisher) = taken {
            // Fails only when the session is already closed.
            let _ = publisher.undeclare().wait();
        }
    }));
}

/// Whether at least one queryable matches `key` (as far as this session knows), into `*out`.
#[no_mangle]
pub unsafe extern "C" fn nkz_session_queryables_matching(
    s: *const nkz_session,
    key: *const u8,
    key_len: usize,
    out: *mut bool,
    err: *mut nkz_string,
) -> i32 {
    guard(err, || {
        if s.is_null() || out.is_null() {
            return Err("queryables_matching: null argument".into());
        }
        let ke = key_arg(key, key_len)?;
        let querier = (*s).0.declare_querier(ke).wait().map_err(|e| e.to_string())?;
        let matching = querier.matching_status().wait().map_err(|e| e.to_string());
        let _ = querier.undeclare().wait();
        *out = matching?.matching();
        Ok(())
    })
}

pub(crate) fn timeout_arg(ms: u64) -> Option<Duration> {
    if ms == 0 {
        None
    } else {
        Some(Duration::from_millis(ms))
    }
}
