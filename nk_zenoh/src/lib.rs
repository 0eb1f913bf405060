//! nk_zenoh: a small C ABI over the `zenoh` crate, wrapped in C++ by `include/nk_zenoh/zenoh.hpp`.
//!
//! The C declarations live in `include/nk_zenoh/nk_zenoh.h`; keep both in step.
//!
//! Rules kept by every function here:
//! - no panic crosses the boundary: every exported function and every callback handed to Zenoh runs
//!   under `catch_unwind`; a caught panic is reported as status `NKZ_INTERNAL` (-2) with its text;
//! - every failure carries Zenoh's own error text (status `NKZ_ERROR`, -1);
//! - a callback context handed in is released exactly once, by calling its drop function, on every
//!   path: when Zenoh drops the callback (undeclaration, end of a query, session close), or at once
//!   when the declaration is refused;
//! - handles may be released from any thread.

#![allow(non_camel_case_types)]
#![allow(clippy::missing_safety_doc)]

use std::ffi::c_void;
use std::panic::{catch_unwind, AssertUnwindSafe};

mod logging;

pub use logging::{nkz_install_log_forwarding, nkz_log_filter_changed};

/// Status: success.
pub const NKZ_OK: i32 = 0;
/// Status: the operation failed; the error text says why.
pub const NKZ_ERROR: i32 = -1;
/// Status: internal fault (a panic was caught); the error text says where.
pub const NKZ_INTERNAL: i32 = -2;
/// Status: the operation failed because its session is closed; the error text is Zenoh's.
pub const NKZ_CLOSED: i32 = -3;

/// A byte string owned by the caller once returned; release it with `nkz_string_drop`.
#[repr(C)]
pub struct nkz_string {
    pub data: *mut u8,
    pub len: usize,
}

impl nkz_string {
    fn from_string(s: String) -> nkz_string {
        let boxed: Box<[u8]> = s.into_bytes().into_boxed_slice();
        let len = boxed.len();
        let data = Box::into_raw(boxed) as *mut u8;
        nkz_string { data, len }
    }
}

/// Releases a string returned by this library. Null data is ignored.
#[no_mangle]
pub unsafe extern "C" fn nkz_string_drop(s: *mut nkz_string) {
    let _ = catch_unwind(AssertUnwindSafe(|| {
        if s.is_null() {
            return;
        }
        let s = &mut *s;
        if !s.data.is_null() {
            drop(Box::from_raw(std::ptr::slice_from_raw_parts_mut(s.data, s.len)));
        }
        s.data = std::ptr::null_mut();
        s.len = 0;
    }));
}

/// Writes `msg` into `*err` when `err` is not null.
pub(crate) unsafe fn set_string(out: *mut nkz_string, msg: String) {
    if !out.is_null() {
        *out = nkz_string::from_string(msg);
    }
}

pub(crate) fn panic_text(p: Box<dyn std::any::Any + Send>) -> String {
    if let Some(s) = p.downcast_ref::<&str>() {
        format!("internal fault: panic: {s}")
    } else if let Some(s) = p.downcast_ref::<String>() {
        format!("internal fault: panic: {s}")
    } else {
        "internal fault: panic".to_string()
    }
}

/// Runs `f` under `catch_unwind` and turns its outcome into a status, writing the error text to `err`.
pub(crate) unsafe fn guard<F>(err: *mut nkz_string, f: F) -> i32
where
    F: FnOnce() -> Result<(), String>,
{
    match catch_unwind(AssertUnwindSafe(f)) {
        Ok(Ok(())) => NKZ_OK,
        Ok(Err(msg)) => {
            set_string(err, msg);
            NKZ_ERROR
        }
        Err(p) => {
            set_string(err, panic_text(p));
            NKZ_INTERNAL
        }
    }
}

/// As `guard`, for an operation of the session `s` (may be null): a failure while the session is
/// closed is reported as `NKZ_CLOSED`, which callers tell apart from other failures.
pub(crate) unsafe fn guard_session<F>(err: *mut nkz_string, s: *const session::nkz_session, f: F) -> i32
where
    F: FnOnce() -> Result<(), String>,
{
    let rc = guard(err, f);
    if rc == NKZ_ERROR && s.as_ref().is_some_and(|s| s.0.is_closed()) {
        NKZ_CLOSED
    } else {
        rc
    }
}

/// Borrowed text from C: pointer and length, UTF-8.
pub(crate) unsafe fn str_arg<'a>(ptr: *const u8, len: usize, what: &str) -> Result<&'a str, String> {
    if ptr.is_null() {
        if len == 0 {
            return Ok("");
        }
        return Err(format!("{what}: null pointer"));
    }
    std::str::from_utf8(std::slice::from_raw_parts(ptr, len))
        .map_err(|e| format!("{what} is not valid UTF-8: {e}"))
}

/// A raw pointer that may travel between threads (the C side promises thread safety).
#[derive(Clone, Copy)]
pub(crate) struct SendPtr(pub *mut c_void);
unsafe impl Send for SendPtr {}
unsafe impl Sync for SendPtr {}

mod config;
mod get;
mod layout;
mod payload;
mod queryable;
mod session;
mod subscriber;

pub use config::*;
pub use get::*;
pub use layout::nkz_layout;
pub use payload::*;
pub use queryable::*;
pub use session::*;
pub use subscriber::*;

/// A borrowed byte run handed to C.
#[repr(C)]
#[derive(Clone, Copy)]
pub struct nkz_view {
    pub data: *const u8,
    pub len: usize,
}

impl nkz_view {
    pub(crate) fn of(bytes: &[u8]) -> nkz_view {
        nkz_view { data: bytes.as_ptr(), len: bytes.len() }
    }
    pub(crate) fn empty() -> nkz_view {
        nkz_view { data: std::ptr::null(), len: 0 }
    }
}

/// Releases a callback context.
pub type nkz_drop_fn = extern "C" fn(ctx: *mut c_void);

/// Owns a C callback context; calls its drop function exactly once, when this value is dropped.
pub(crate) struct Context {
    ctx: SendPtr,
    drop: Option<nkz_drop_fn>,
}

impl Context {
    pub(crate) fn new(ctx: *mut c_void, drop: Option<nkz_drop_fn>) -> Context {
        Context { ctx: SendPtr(ctx), drop }
    }
    pub(crate) fn ptr(&self) -> *mut c_void {
        self.ctx.0
    }
}

impl Drop for Context {
    fn drop(&mut self) {
        if let Some(d) = self.drop.take() {
            let ctx = self.ctx.0;
            // Releasing a context runs the caller's destructors, which may hold the last owner of a
            // session: it counts as a callback of this library, so that a close from there does not
            // wait for the very release that runs it.
            let _running = running::Running::enter();
            let _ = catch_unwind(AssertUnwindSafe(|| d(ctx)));
        }
    }
}

/// Whether a callback (or a context release) of this library runs on the current thread, to let a
/// handle be released from there without waiting for that callback, or that release, to end.
pub(crate) mod running {
    use std::cell::Cell;

    thread_local! {
        static DEPTH: Cell<u32> = const { Cell::new(0) };
    }

    /// Marks the current thread as running a callback or a context release until dropped.
    pub(crate) struct Running(());

    impl Running {
        pub(crate) fn enter() -> Running {
            let _ = DEPTH.try_with(|d| d.set(d.get() + 1));
            Running(())
        }
    }

    impl Drop for Running {
        fn drop(&mut self) {
            let _ = DEPTH.try_with(|d| d.set(d.get().saturating_sub(1)));
        }
    }

    pub(crate) fn any_running_here() -> bool {
        DEPTH.try_with(|d| d.get() > 0).unwrap_or(false)
    }
}

/// Parses an owned key expression, with Zenoh's error text on refusal.
pub(crate) unsafe fn key_arg(ptr: *const u8, len: usize) -> Result<zenoh::key_expr::KeyExpr<'static>, String> {
    let key = str_arg(ptr, len, "key expression")?;
    zenoh::key_expr::KeyExpr::try_from(key.to_string()).map_err(|e| e.to_string())
}

pub(crate) fn priority_arg(p: u8) -> Result<zenoh::qos::Priority, String> {
    zenoh::qos::Priority::try_from(p).map_err(|e| e.to_string())
}

pub(crate) fn congestion_arg(c: u8) -> Result<zenoh::qos::CongestionControl, String> {
    use zenoh::qos::CongestionControl as C;
    match c {
        0 => Ok(C::Drop),
        1 => Ok(C::Block),
        2 => Ok(C::BlockFirst),
        _ => Err(format!("invalid congestion control {c} (0 drop, 1 block, 2 block-first)")),
    }
}

pub(crate) fn reliability_arg(r: u8) -> Result<zenoh::qos::Reliability, String> {
    use zenoh::qos::Reliability as R;
    match r {
        0 => Ok(R::BestEffort),
        1 => Ok(R::Reliable),
        _ => Err(format!("invalid reliability {r} (0 best-effort, 1 reliable)")),
    }
}

pub(crate) fn congestion_code(c: zenoh::qos::CongestionControl) -> u8 {
    use zenoh::qos::CongestionControl as C;
    match c {
        C::Drop => 0,
        C::Block => 1,
        C::BlockFirst => 2,
    }
}

pub(crate) fn reliability_code(r: zenoh::qos::Reliability) -> u8 {
    match r {
        zenoh::qos::Reliability::BestEffort => 0,
        zenoh::qos::Reliability::Reliable => 1,
    }
}
