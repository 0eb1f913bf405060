//! Payloads held as Zenoh's own `ZBytes`, by value in a C struct: received payloads without a copy,
//! and payloads to send from a caller-owned buffer without a copy.

use std::ffi::c_void;
use std::mem::{align_of, size_of};
use std::panic::{catch_unwind, AssertUnwindSafe};

use zenoh::bytes::ZBytes;

use crate::{guard, nkz_drop_fn, nkz_string, nkz_view, Context, NKZ_ERROR, NKZ_OK};

/// A `ZBytes` stored by value. Any bitwise copy moves it (Rust values carry no self-references); the
/// C side keeps exactly one live copy and releases it once, with `nkz_bytes_drop` or by handing it to
/// a function that consumes it.
#[repr(C)]
pub struct nkz_bytes {
    pub opaque: [u64; 4],
}

const _: () = assert!(size_of::<ZBytes>() <= size_of::<nkz_bytes>());
const _: () = assert!(align_of::<ZBytes>() <= align_of::<nkz_bytes>());

pub(crate) unsafe fn put_bytes(out: *mut nkz_bytes, bytes: ZBytes) {
    std::ptr::write(out as *mut ZBytes, bytes);
}

/// Moves the payload out of `b`, which the caller must not use again.
pub(crate) unsafe fn take_bytes(b: *mut nkz_bytes) -> Option<ZBytes> {
    if b.is_null() {
        None
    } else {
        Some(std::ptr::read(b as *const ZBytes))
    }
}

pub(crate) unsafe fn bytes_ref<'a>(b: *const nkz_bytes) -> Option<&'a ZBytes> {
    (b as *const ZBytes).as_ref()
}

/// A caller's buffer lent to Zenoh until its context is released.
struct CallerBuffer {
    data: *const u8,
    len: usize,
    context: Context,
}

// The caller promises that the buffer stays valid and unchanged until its context is released.
unsafe impl Send for CallerBuffer {}
unsafe impl Sync for CallerBuffer {}

impl AsRef<[u8]> for CallerBuffer {
    fn as_ref(&self) -> &[u8] {
        let _ = &self.context;
        unsafe { std::slice::from_raw_parts(self.data, self.len) }
    }
}

/// A payload over `data[0..len]` without a copy: `drop(ctx)` runs exactly once, on whatever thread
/// Zenoh lets go of the bytes (possibly after the operation that sent them has returned), or before
/// this returns on a refusal.
#[no_mangle]
pub unsafe extern "C" fn nkz_bytes_from_owned(
    data: *const u8,
    len: usize,
    drop: Option<nkz_drop_fn>,
    ctx: *mut c_void,
    out: *mut nkz_bytes,
    err: *mut nkz_string,
) -> i32 {
    let context = Context::new(ctx, drop);
    guard(err, move || {
        if out.is_null() {
            return Err("bytes_from_owned: null output".into());
        }
        if data.is_null() && len != 0 {
            return Err("null payload with a non-zero length".into());
        }
        if len == 0 {
            put_bytes(out, ZBytes::new());
            return Ok(()); // nothing to lend: the context goes at once
        }
        let owner = CallerBuffer { data, len, context };
        put_bytes(out, ZBytes::from(::bytes::Bytes::from_owner(owner)));
        Ok(())
    })
}

/// A payload holding a copy of `data[0..len]`.
#[no_mangle]
pub unsafe extern "C" fn nkz_bytes_copy(data: *const u8, len: usize, out: *mut nkz_bytes, err: *mut nkz_string) -> i32 {
    guard(err, || {
        if out.is_null() {
            return Err("bytes_copy: null output".into());
        }
        put_bytes(out, ZBytes::from(bytes_arg(data, len)?));
        Ok(())
    })
}

/// A second handle on the same bytes (no copy of the bytes).
#[no_mangle]
pub unsafe extern "C" fn nkz_bytes_clone(b: *const nkz_bytes, out: *mut nkz_bytes) -> i32 {
    guard(std::ptr::null_mut(), || {
        let (Some(bytes), false) = (bytes_ref(b), out.is_null()) else {
            return Err("null argument".into());
        };
        put_bytes(out, bytes.clone());
        Ok(())
    })
}

/// Moves the payload lent in `b` into `*out`, leaving `b` empty: a received payload kept without the
/// shared count's increment and decrement that a clone and the sample's release would cost.
#[no_mangle]
pub unsafe extern "C" fn nkz_bytes_take(b: *mut nkz_bytes, out: *mut nkz_bytes) -> i32 {
    if b.is_null() || out.is_null() {
        return NKZ_ERROR;
    }
    put_bytes(out, std::mem::take(&mut *(b as *mut ZBytes)));
    NKZ_OK
}

/// Releases the payload. Null is ignored.
#[no_mangle]
pub unsafe extern "C" fn nkz_bytes_drop(b: *mut nkz_bytes) {
    let _ = catch_unwind(AssertUnwindSafe(|| drop(take_bytes(b))));
}

#[no_mangle]
pub unsafe extern "C" fn nkz_bytes_len(b: *const nkz_bytes) -> usize {
    bytes_ref(b).map_or(0, |bytes| bytes.len())
}

/// When the payload is one contiguous run (or empty), `*out` views it (valid while the payload
/// lives) and this returns true; false when Zenoh holds it in several slices.
#[no_mangle]
pub unsafe extern "C" fn nkz_bytes_contiguous(b: *const nkz_bytes, out: *mut nkz_view) -> bool {
    catch_unwind(AssertUnwindSafe(|| {
        let Some(bytes) = bytes_ref(b) else { return false };
        if out.is_null() {
            return false;
        }
        let mut slices = bytes.slices();
        match (slices.next(), slices.next()) {
            (None, _) => {
                *out = nkz_view::empty();
                true
            }
            (Some(s), None) => {
                *out = nkz_view::of(s);
                true
            }
            _ => false,
        }
    }))
    .unwrap_or(false)
}

/// Copies the whole payload to `dst`, which holds `dst_len` >= nkz_bytes_len(b) bytes.
#[no_mangle]
pub unsafe extern "C" fn nkz_bytes_copy_to(b: *const nkz_bytes, dst: *mut u8, dst_len: usize) -> i32 {
    guard(std::ptr::null_mut(), || {
        let Some(bytes) = bytes_ref(b) else {
            return Err("null payload".into());
        };
        if bytes.len() > dst_len || (dst.is_null() && bytes.len() != 0) {
            return Err("destination too small".into());
        }
        let mut at = 0;
        for s in bytes.slices() {
            std::ptr::copy_nonoverlapping(s.as_ptr(), dst.add(at), s.len());
            at += s.len();
        }
        Ok(())
    })
}

/// Copies bytes [offset, offset + len) of the payload to `dst`, walking its slices, so that a
/// part of a fragmented payload lands in the caller's memory with one copy.
#[no_mangle]
pub unsafe extern "C" fn nkz_bytes_copy_range(b: *const nkz_bytes, offset: usize, dst: *mut u8, len: usize) -> i32 {
    guard(std::ptr::null_mut(), || {
        let Some(bytes) = bytes_ref(b) else {
            return Err("null payload".into());
        };
        match offset.checked_add(len) {
            Some(end) if end <= bytes.len() => {}
            _ => return Err("range outside the payload".into()),
        }
        if dst.is_null() && len != 0 {
            return Err("null destination".into());
        }
        let (mut skip, mut at) = (offset, 0);
        for s in bytes.slices() {
            if at == len {
                break;
            }
            if skip >= s.len() {
                skip -= s.len();
                continue;
            }
            let n = (s.len() - skip).min(len - at);
            std::ptr::copy_nonoverlapping(s.as_ptr().add(skip), dst.add(at), n);
            skip = 0;
            at += n;
        }
        Ok(())
    })
}

/// A copy of a borrowed byte run (Zenoh may keep a payload after the call that sent it returns).
pub(crate) unsafe fn bytes_arg(data: *const u8, len: usize) -> Result<Vec<u8>, String> {
    if len == 0 {
        return Ok(Vec::new());
    }
    if data.is_null() {
        return Err("null payload with a non-zero length".into());
    }
    Ok(std::slice::from_raw_parts(data, len).to_vec())
}
