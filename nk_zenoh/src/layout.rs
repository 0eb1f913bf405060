//! Sizes and field offsets of the `#[repr(C)]` structs as Rust lays them out, for a test to compare
//! with the C declarations in `include/nk_zenoh/nk_zenoh.h` (tests/c_header_check.c lists the same
//! entries, measured by the C compiler).

use std::mem::{offset_of, size_of};

use crate::get::{nkz_get_options, nkz_reply};
use crate::payload::nkz_bytes;
use crate::session::{nkz_publisher_options, nkz_put_options};
use crate::subscriber::nkz_sample;
use crate::{nkz_string, nkz_view};

macro_rules! layout {
    ($($t:ident { $($f:ident),* }),* $(,)?) => {
        &[$(
            (concat!("sizeof ", stringify!($t)), size_of::<$t>()),
            $((concat!(stringify!($t), ".", stringify!($f)), offset_of!($t, $f)),)*
        )*]
    };
}

static LAYOUT: &[(&str, usize)] = layout![
    nkz_string { data, len },
    nkz_view { data, len },
    nkz_bytes { opaque },
    nkz_put_options { congestion_control, priority, reliability, express },
    nkz_publisher_options { reliability, congestion_control, priority, express },
    nkz_sample { key, payload, priority, congestion_control, reliability, kind, express },
    nkz_reply { kind, key, payload },
    nkz_get_options {
        has_payload, payload, owned_payload, priority, congestion_control, consolidation, timeout_ms, has_source_sn,
        source_sn
    },
];

/// Entry `index` of the layout table: its name ("sizeof nkz_view", "nkz_view.len", ...) into
/// `*name` (static text) and its size or offset into `*value`. False past the end.
#[no_mangle]
pub unsafe extern "C" fn nkz_layout(index: usize, name: *mut nkz_view, value: *mut usize) -> bool {
    match LAYOUT.get(index) {
        Some((n, v)) if !name.is_null() && !value.is_null() => {
            *name = nkz_view::of(n.as_bytes());
            *value = *v;
            true
        }
        _ => false,
    }
}
