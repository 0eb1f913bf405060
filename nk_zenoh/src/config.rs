//! Configuration: the layer's default, JSON5 parsing, insertion of JSON5 values at key paths, reading
//! a value back as JSON.

use zenoh::Config;

use crate::{guard, nkz_string, set_string, str_arg};

/// An owned Zenoh configuration.
pub struct nkz_config(pub(crate) Config);

/// The layer's default configuration (peer mode, multicast scouting on). Null only on an internal fault.
#[no_mangle]
pub extern "C" fn nkz_config_default() -> *mut nkz_config {
    std::panic::catch_unwind(|| Box::into_raw(Box::new(nkz_config(Config::default()))))
        .unwrap_or(std::ptr::null_mut())
}

/// A copy of `cfg`. Null when `cfg` is null or on an internal fault.
#[no_mangle]
pub unsafe extern "C" fn nkz_config_clone(cfg: *const nkz_config) -> *mut nkz_config {
    if cfg.is_null() {
        return std::ptr::null_mut();
    }
    std::panic::catch_unwind(std::panic::AssertUnwindSafe(|| {
        Box::into_raw(Box::new(nkz_config((*cfg).0.clone())))
    }))
    .unwrap_or(std::ptr::null_mut())
}

/// Parses a JSON5 configuration text into `*out`.
#[no_mangle]
pub unsafe extern "C" fn nkz_config_from_json5(
    text: *const u8,
    text_len: usize,
    out: *mut *mut nkz_config,
    err: *mut nkz_string,
) -> i32 {
    guard(err, || {
        if out.is_null() {
            return Err("config_from_json5: null output".into());
        }
        let text = str_arg(text, text_len, "configuration text")?;
        let cfg = Config::from_json5(text).map_err(|e| e.to_string())?;
        *out = Box::into_raw(Box::new(nkz_config(cfg)));
        Ok(())
    })
}

/// Inserts the JSON5 value `value` at the key path `key` (e.g. "transport/shared_memory/enabled").
#[no_mangle]
pub unsafe extern "C" fn nkz_config_insert_json5(
    cfg: *mut nkz_config,
    key: *const u8,
    key_len: usize,
    value: *const u8,
    value_len: usize,
    err: *mut nkz_string,
) -> i32 {
    guard(err, || {
        if cfg.is_null() {
            return Err("config_insert_json5: null configuration".into());
        }
        let key = str_arg(key, key_len, "configuration key")?;
        let value = str_arg(value, value_len, "configuration value")?;
        (*cfg).0.insert_json5(key, value).map_err(|e| e.to_string())
    })
}

/// Reads the value at the key path `key` as JSON text into `*out` (release it with nkz_string_drop).
#[no_mangle]
pub unsafe extern "C" fn nkz_config_get_json(
    cfg: *const nkz_config,
    key: *const u8,
    key_len: usize,
    out: *mut nkz_string,
    err: *mut nkz_string,
) -> i32 {
    guard(err, || {
        if cfg.is_null() || out.is_null() {
            return Err("config_get_json: null argument".into());
        }
        let key = str_arg(key, key_len, "configuration key")?;
        let json = (*cfg).0.get_json(key).map_err(|e| e.to_string())?;
        set_string(out, json);
        Ok(())
    })
}

/// The whole configuration as JSON text into `*out`.
#[no_mangle]
pub unsafe extern "C" fn nkz_config_to_json(cfg: *const nkz_config, out: *mut nkz_string, err: *mut nkz_string) -> i32 {
    guard(err, || {
        if cfg.is_null() || out.is_null() {
            return Err("config_to_json: null argument".into());
        }
        set_string(out, (*cfg).0.to_string());
        Ok(())
    })
}

/// Releases a configuration. Null is ignored.
#[no_mangle]
pub unsafe extern "C" fn nkz_config_drop(cfg: *mut nkz_config) {
    if cfg.is_null() {
        return;
    }
    let _ = std::panic::catch_unwind(std::panic::AssertUnwindSafe(|| drop(Box::from_raw(cfg))));
}
