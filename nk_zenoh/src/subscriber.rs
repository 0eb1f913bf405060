//! Subscriber: each sample's key, payload and QoS to a C callback.

use std::ffi::c_void;
use std::panic::{catch_unwind, AssertUnwindSafe};

use zenoh::bytes::ZBytes;
use zenoh::pubsub::Subscriber;
use zenoh::sample::{Sample, SampleKind};
use zenoh::Wait;

use crate::payload::nkz_bytes;
use crate::session::nkz_session;
use crate::{congestion_code, guard_session, key_arg, nkz_drop_fn, nkz_string, nkz_view, reliability_code, running, Context};

/// A sample as handed to a subscriber callback; every view is valid during the callback only.
#[repr(C)]
pub struct nkz_sample {
    pub key: nkz_view,
    /// Lent for the callback: nkz_bytes_take takes it over without touching its share count,
    /// nkz_bytes_clone keeps a second handle.
    pub payload: *mut nkz_bytes,
    /// 1 (real time) .. 7 (background).
    pub priority: u8,
    /// 0 drop, 1 block, 2 block-first.
    pub congestion_control: u8,
    /// 0 best-effort, 1 reliable.
    pub reliability: u8,
    /// 0 put, 1 delete.
    pub kind: u8,
    pub express: bool,
}

pub type nkz_sample_fn = extern "C" fn(ctx: *mut c_void, sample: *const nkz_sample);

/// A declared subscriber.
pub struct nkz_subscriber {
    sub: Option<Subscriber<()>>,
}

pub(crate) fn with_sample_view<R>(sample: &mut Sample, f: impl FnOnce(&nkz_sample) -> R) -> R {
    // The sample is this callback's own: its payload may be taken over rather than shared.
    let payload = sample.payload_mut() as *mut ZBytes as *mut nkz_bytes;
    let view = nkz_sample {
        key: nkz_view::of(sample.key_expr().as_str().as_bytes()),
        payload,
        priority: sample.priority() as u8,
        congestion_control: congestion_code(sample.congestion_control()),
        reliability: reliability_code(sample.reliability()),
        kind: match sample.kind() {
            SampleKind::Put => 0,
            SampleKind::Delete => 1,
        },
        express: sample.express(),
    };
    f(&view)
}

/// Declares a subscriber on `key` that calls `cb(ctx, sample)` for each sample. `ctx` is released
/// with `drop(ctx)` exactly once: after the last call, once the subscriber is undeclared or its
/// session closed, or before this function returns when the declaration fails.
#[no_mangle]
pub unsafe extern "C" fn nkz_subscriber_declare(
    s: *const nkz_session,
    key: *const u8,
    key_len: usize,
    cb: Option<nkz_sample_fn>,
    drop: Option<nkz_drop_fn>,
    ctx: *mut c_void,
    out: *mut *mut nkz_subscriber,
    err: *mut nkz_string,
) -> i32 {
    let context = Context::new(ctx, drop);
    guard_session(err, s, move || {
        let Some(cb) = cb else {
            return Err("declare_subscriber: null callback".into());
        };
        if s.is_null() || out.is_null() {
            return Err("declare_subscriber: null argument".into());
        }
        let ke = key_arg(key, key_len)?;
        let sub = (*s)
            .0
            .declare_subscriber(ke)
            .callback(move |mut sample: Sample| {
                let _ = catch_unwind(AssertUnwindSafe(|| {
                    let _running = running::Running::enter();
                    with_sample_view(&mut sample, |view| cb(context.ptr(), view));
                }));
            })
            .wait()
            .map_err(|e| e.to_string())?;
        *out = Box::into_raw(Box::new(nkz_subscriber { sub: Some(sub) }));
        Ok(())
    })
}

/// Undeclares and releases the subscriber. When it returns, its callback is not running (unless
/// called from inside that callback) and its context has been released. Null is ignored.
#[no_mangle]
pub unsafe extern "C" fn nkz_subscriber_drop(p: *mut nkz_subscriber) {
    if p.is_null() {
        return;
    }
    let _ = catch_unwind(AssertUnwindSafe(|| {
        let mut p = Box::from_raw(p);
        if let Some(sub) = p.sub.take() {
            let undeclare = sub.undeclare();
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
