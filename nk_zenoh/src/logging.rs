//! Forwarding of Zenoh's own log records (emitted through `tracing`, and through `log` by a few
//! dependencies such as `uhlc`) to two C callbacks. Nothing is printed here.

use std::fmt::{self, Write as _};
use std::sync::atomic::{AtomicBool, AtomicU8, Ordering};
use std::panic::{catch_unwind, AssertUnwindSafe};
use std::sync::OnceLock;

use tracing::field::{Field, Visit};
use tracing::level_filters::LevelFilter;
use tracing::span::{Attributes, Id, Record};
use tracing::subscriber::Interest;
use tracing::{Event, Metadata, Subscriber};

use crate::{guard, nkz_string};

/// `enabled(level, target, target_len)`: whether a record of this level and target is wanted.
pub type nkz_log_enabled_fn = extern "C" fn(level: u8, target: *const u8, target_len: usize) -> bool;
/// `log(level, target, target_len, message, message_len)`: one formatted record.
pub type nkz_log_fn =
    extern "C" fn(level: u8, target: *const u8, target_len: usize, message: *const u8, message_len: usize);

// Levels as the C side numbers them (also `log::Level` as u8).
const ERROR: u8 = 1;
const WARN: u8 = 2;
const INFO: u8 = 3;
const DEBUG: u8 = 4;
const TRACE: u8 = 5;

#[derive(Clone, Copy)]
struct Sink {
    enabled: nkz_log_enabled_fn,
    log: nkz_log_fn,
}

static SINK: OnceLock<Sink> = OnceLock::new();
static INSTALLING: AtomicBool = AtomicBool::new(false);
/// The most verbose level the filter lets through for any target (0: nothing).
static MAX_LEVEL: AtomicU8 = AtomicU8::new(TRACE);

fn current_max_level() -> u8 {
    MAX_LEVEL.load(Ordering::Acquire)
}

fn tracing_filter(level: u8) -> LevelFilter {
    match level {
        0 => LevelFilter::OFF,
        ERROR => LevelFilter::ERROR,
        WARN => LevelFilter::WARN,
        INFO => LevelFilter::INFO,
        DEBUG => LevelFilter::DEBUG,
        _ => LevelFilter::TRACE,
    }
}

fn log_filter(level: u8) -> log::LevelFilter {
    match level {
        0 => log::LevelFilter::Off,
        ERROR => log::LevelFilter::Error,
        WARN => log::LevelFilter::Warn,
        INFO => log::LevelFilter::Info,
        DEBUG => log::LevelFilter::Debug,
        _ => log::LevelFilter::Trace,
    }
}

fn tracing_level(level: &tracing::Level) -> u8 {
    match *level {
        tracing::Level::ERROR => ERROR,
        tracing::Level::WARN => WARN,
        tracing::Level::INFO => INFO,
        tracing::Level::DEBUG => DEBUG,
        _ => TRACE,
    }
}

fn log_level(level: log::Level) -> u8 {
    match level {
        log::Level::Error => ERROR,
        log::Level::Warn => WARN,
        log::Level::Info => INFO,
        log::Level::Debug => DEBUG,
        log::Level::Trace => TRACE,
    }
}

impl Sink {
    fn enabled(&self, level: u8, target: &str) -> bool {
        // The C side never unwinds (the C++ wrapper catches everything), but stay defensive.
        std::panic::catch_unwind(|| (self.enabled)(level, target.as_ptr(), target.len())).unwrap_or(false)
    }

    fn log(&self, level: u8, target: &str, message: &str) {
        let _ = std::panic::catch_unwind(|| {
            (self.log)(level, target.as_ptr(), target.len(), message.as_ptr(), message.len())
        });
    }
}

/// Formats an event's fields: the `message` field first, then ` name=value` for the others.
#[derive(Default)]
struct MessageVisitor {
    message: String,
    fields: String,
}

impl Visit for MessageVisitor {
    fn record_str(&mut self, field: &Field, value: &str) {
        if field.name() == "message" {
            self.message.push_str(value);
        } else {
            let _ = write!(self.fields, " {}={:?}", field.name(), value);
        }
    }

    fn record_debug(&mut self, field: &Field, value: &dyn fmt::Debug) {
        if field.name() == "message" {
            let _ = write!(self.message, "{value:?}");
        } else if field.name().starts_with("log.") {
            // Fields that tracing-log adds to bridged records; not part of the message.
        } else {
            let _ = write!(self.fields, " {}={:?}", field.name(), value);
        }
    }
}

/// The process's tracing subscriber: it forwards events and keeps no spans. Zenoh's hot path opens
/// and enters spans; a subscriber that tracks them (a span registry) taxes every message even when no
/// record is wanted, so spans are never enabled here and nothing is done for them.
struct Forward {
    sink: Sink,
}

impl Forward {
    fn wanted(&self, metadata: &Metadata<'_>) -> bool {
        let level = tracing_level(metadata.level());
        !metadata.is_span() && level <= current_max_level() && self.sink.enabled(level, metadata.target())
    }
}

impl Subscriber for Forward {
    fn register_callsite(&self, metadata: &'static Metadata<'static>) -> Interest {
        // The filter decides on a record's level and target alone, both fixed per callsite: it is
        // asked once per callsite (again after nkz_log_filter_changed), and a callsite it refuses
        // costs nothing afterwards.
        if self.wanted(metadata) {
            Interest::always()
        } else {
            Interest::never()
        }
    }

    fn enabled(&self, metadata: &Metadata<'_>) -> bool {
        self.wanted(metadata)
    }

    fn max_level_hint(&self) -> Option<LevelFilter> {
        Some(tracing_filter(current_max_level()))
    }

    // Never called for a span, since none is enabled; an id is still required.
    fn new_span(&self, _span: &Attributes<'_>) -> Id {
        Id::from_u64(1)
    }
    fn record(&self, _span: &Id, _values: &Record<'_>) {}
    fn record_follows_from(&self, _span: &Id, _follows: &Id) {}
    fn enter(&self, _span: &Id) {}
    fn exit(&self, _span: &Id) {}

    fn event(&self, event: &Event<'_>) {
        let sink = self.sink;
        let _ = catch_unwind(AssertUnwindSafe(|| {
            let meta = event.metadata();
            let mut visitor = MessageVisitor::default();
            event.record(&mut visitor);
            let mut text = visitor.message;
            if text.is_empty() {
                text = visitor.fields.trim_start().to_string();
            } else {
                text.push_str(&visitor.fields);
            }
            sink.log(tracing_level(meta.level()), meta.target(), &text);
        }));
    }
}

/// Records of the `log` crate (a few dependencies use it instead of `tracing`).
struct ForwardLog {
    sink: Sink,
}

impl log::Log for ForwardLog {
    fn enabled(&self, metadata: &log::Metadata<'_>) -> bool {
        let level = log_level(metadata.level());
        level <= current_max_level() && self.sink.enabled(level, metadata.target())
    }

    fn log(&self, record: &log::Record<'_>) {
        let _ = catch_unwind(AssertUnwindSafe(|| {
            let level = log_level(record.level());
            if level > current_max_level() || !self.sink.enabled(level, record.target()) {
                return;
            }
            let text = match record.args().as_str() {
                Some(s) => s.to_string(),
                None => record.args().to_string(),
            };
            self.sink.log(level, record.target(), &text);
        }));
    }

    fn flush(&self) {}
}

/// Installs the forwarding of Zenoh's log records to `enabled` and `log`; once per process.
/// `max_level` (0 nothing, 1 error .. 5 trace) bounds the levels `enabled` is asked about.
///
/// Both callbacks may be called from any thread, at any time after this call, for the rest of the
/// process; they must not unwind. `enabled` is asked once per callsite (a level and a target): call
/// nkz_log_filter_changed when its answers change. A second call fails and leaves the first
/// installation in place.
#[no_mangle]
pub unsafe extern "C" fn nkz_install_log_forwarding(
    enabled: Option<nkz_log_enabled_fn>,
    log: Option<nkz_log_fn>,
    max_level: u8,
    err: *mut nkz_string,
) -> i32 {
    guard(err, || {
        let (Some(enabled), Some(log)) = (enabled, log) else {
            return Err("install_log_forwarding: both callbacks are required".to_string());
        };
        if INSTALLING.swap(true, Ordering::AcqRel) {
            return Err("install_log_forwarding: log forwarding is already installed in this process".to_string());
        }
        let sink = Sink { enabled, log };
        let _ = SINK.set(sink);
        MAX_LEVEL.store(max_level.min(TRACE), Ordering::Release);
        let subscriber = Forward { sink };
        tracing::subscriber::set_global_default(subscriber).map_err(|e| {
            format!("install_log_forwarding: cannot install the tracing subscriber: {e}")
        })?;
        // `log` records: a logger may already be set (not by this library); then only tracing forwards.
        if log::set_boxed_logger(Box::new(ForwardLog { sink })).is_ok() {
            log::set_max_level(log_filter(current_max_level()));
        }
        // A panic (always caught at the boundary, reported as an internal fault) is an ERROR record
        // too, rather than a text on standard error.
        std::panic::set_hook(Box::new(move |info| {
            let text = info.to_string();
            if sink.enabled(ERROR, "nk_zenoh::panic") {
                sink.log(ERROR, "nk_zenoh::panic", &text);
            }
        }));
        Ok(())
    })
}

/// The filter of the installed forwarding changed: `max_level` is its new bound (as in
/// nkz_install_log_forwarding), and `enabled` is asked again for every callsite.
#[no_mangle]
pub extern "C" fn nkz_log_filter_changed(max_level: u8) {
    let _ = catch_unwind(|| {
        MAX_LEVEL.store(max_level.min(TRACE), Ordering::Release);
        if SINK.get().is_some() {
            log::set_max_level(log_filter(current_max_level()));
        }
        tracing_core::callsite::rebuild_interest_cache();
    });
}

/// Emits one record through `tracing` (`via_log` false; target "nk_zenoh::selftest", with a field
/// `origin="selftest"`) or through `log` (`via_log` true; target "nk_zenoh::selftest_log"), as Zenoh
/// itself would. A test aid for whoever consumes the forwarded records.
#[no_mangle]
pub unsafe extern "C" fn nkz_emit_test_log(level: u8, message: *const u8, message_len: usize, via_log: bool) {
    let _ = catch_unwind(AssertUnwindSafe(|| {
        let text = match crate::str_arg(message, message_len, "message") {
            Ok(t) => t,
            Err(_) => return,
        };
        if via_log {
            let level = match level {
                ERROR => log::Level::Error,
                WARN => log::Level::Warn,
                INFO => log::Level::Info,
                DEBUG => log::Level::Debug,
                _ => log::Level::Trace,
            };
            log::log!(target: "nk_zenoh::selftest_log", level, "{}", text);
        } else {
            match level {
                ERROR => tracing::error!(target: "nk_zenoh::selftest", origin = "selftest", "{}", text),
                WARN => tracing::warn!(target: "nk_zenoh::selftest", origin = "selftest", "{}", text),
                INFO => tracing::info!(target: "nk_zenoh::selftest", origin = "selftest", "{}", text),
                DEBUG => tracing::debug!(target: "nk_zenoh::selftest", origin = "selftest", "{}", text),
                _ => tracing::trace!(target: "nk_zenoh::selftest", origin = "selftest", "{}", text),
            }
        }
    }));
}
