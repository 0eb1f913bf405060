/*
 * Builds log lines as "[LEVEL] [source] target: message" and parses such lines back into records.
 * The level bracket may carry ANSI colour, and the source bracket is written only in the Tagged
 * format, which `child_env` asks a child process to use. `parse` reads a line a child wrote in
 * four steps. `sanitize` strips terminal sequences and controls. A leading level tag sets the
 * level, or keywords in the line decide it. Any further bracket tags name the source. Then
 * `split_target`, `strip_segment` and `normalize` separate and tidy the target.
 */
#include "nk_log/format.hpp"

#include "nk_log/escape.hpp"

#include <nk_common/utf8.hpp>

#include <unistd.h>

#include <cstdlib>

namespace nk_log::format {

namespace {

constexpr std::string_view kEsc = "\x1b";
constexpr std::string_view kReset = "\x1b[0m";

// Only ASCII letters change, so the bytes of multi-byte UTF-8 characters pass through untouched.
constexpr char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr char ascii_upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// A null pointer omits that part, which differs from an empty string: source "rat", target "bacon"
// and message "hi" give "[rat] bacon: hi".
void append_pane(std::string& out, const std::string_view* source, const std::string_view* target,
                 std::string_view message) {
  if (source != nullptr) {
    out += '[';
    out += *source;
    out += "] ";
  }
  if (target != nullptr) {
    out += *target;
    out += ": ";
  }
  out += message;
}

// With colour, Info gives "[", ESC "[36m", "INFO", the reset sequence, "] ", so the brackets
// themselves stay uncoloured.
void append_level(std::string& out, LogLevel level, bool colour) {
  out += '[';
  if (colour) {
    out += kEsc;
    out += '[';
    out += level.colour_code();
    out += 'm';
    out += level.name();
    out += kReset;
  } else {
    out += level.name();
  }
  out += "] ";
}

// Room for the level bracket with its colour sequences, the source brackets and ": ".
std::size_t line_capacity(std::size_t source, std::size_t target, std::size_t message) {
  return message + source + target + 32;
}

using Char = nk::Utf8Char;
using nk::log::is_control;
using nk::log::is_unicode_space;
constexpr Char decode(std::string_view s, std::size_t i) noexcept { return nk::decode_utf8(s, i); }

// Lets `sanitize` return its input without copying when no invalid byte or control character is
// present.
bool needs_sanitizing(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    const Char c = decode(s, i);
    if (!c.valid || is_control(c.cp)) return true;
    i += c.len;
  }
  return false;
}

// Stops at the first invalid byte as well as at the first non-space character.
std::string_view trim_start(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const Char c = decode(s, i);
    if (!c.valid || !is_unicode_space(c.cp)) break;
    i += c.len;
  }
  return s.substr(i);
}

// --- Parser steps ---

LogLevel guess_level(std::string_view s) {
  // The checks run in order of precedence on an upper-cased copy, so "warn: error 5" gives Error.
  // Substrings count too, so "ERRORS" matches; text with no keyword is Info.
  std::string upper(s);
  for (char& c : upper) c = ascii_upper(c);
  if (upper.find("ERROR") != std::string::npos) return LogLevel::Error;
  if (upper.find("WARN") != std::string::npos) return LogLevel::Warn;
  if (upper.find("DEBUG") != std::string::npos) return LogLevel::Debug;
  if (upper.find("TRACE") != std::string::npos) return LogLevel::Trace;
  return LogLevel::Info;
}

// Spaces are excluded, so a prose prefix such as "could not connect: refused" is not taken as a
// target.
bool is_target_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

// "module::path: message" -> target and message, when the prefix looks like a module path.
void split_target(Record& r) {
  // Only the first ": " is considered. "nk_sea::client: connected" becomes target "nk_sea::client"
  // and message "connected", while "WARN: x" stays whole because its prefix is a level name.
  const std::size_t at = r.message.find(": ");
  if (at == std::string::npos) return;
  const std::string_view prefix = std::string_view(r.message).substr(0, at);
  if (prefix.empty() || LogLevel::from_name(prefix)) return;
  for (char c : prefix) {
    if (!is_target_char(c)) return;
  }
  r.target = std::string(prefix);
  r.message.erase(0, at + 2);
}

// A child logging under its own crate name repeats its source label as the first path segment
// of the target ("rat" and "rat::bacon"); drop that repetition.
void strip_segment(Record& r) {
  // The comparison ignores ASCII case. With source "rat", target "rat::bacon" becomes "bacon" and
  // target "rat" becomes empty, but "ratx" is kept because what follows the source is not "::".
  if (!r.source || !r.target) return;
  const std::string_view source = *r.source;
  std::string_view target = *r.target;
  if (target.size() < source.size() || !ascii_iequal(target.substr(0, source.size()), source)) return;
  const std::string_view after = target.substr(source.size());
  if (after.empty()) {
    r.target->clear();
  } else if (after.substr(0, 2) == "::") {
    r.target = std::string(after.substr(2));
  }
}

// Turns an emptied target into no target, so the line later prints without a "target: " part.
void normalize(Record& r) {
  if (r.target && r.target->empty()) r.target.reset();
}

}  // namespace

// Only the exact, case-sensitive value "tagged" selects Tagged; unset or any other value gives
// Console.
Format Format::from_env() {
  const char* v = std::getenv("NK_LOG_FORMAT");
  return (v != nullptr && std::string_view(v) == "tagged") ? Format::Tagged : Format::Console;
}

// Rvalue-qualified, so these setters chain on a temporary record such as the one `parse` returns.
Record Record::with_source(std::string s) && {
  source = std::move(s);
  return std::move(*this);
}

Record Record::with_target(std::string t) && {
  target = std::move(t);
  return std::move(*this);
}

// A source already read from a child's tag wins over this fallback.
Record Record::or_source(std::string s) && {
  if (!source) source = std::move(s);
  return std::move(*this);
}

std::string Record::pane_message() const {
  std::string out;
  out.reserve(line_capacity(source ? source->size() : 0, target ? target->size() : 0, message.size()));
  const std::string_view s = source ? std::string_view(*source) : std::string_view();
  const std::string_view t = target ? std::string_view(*target) : std::string_view();
  append_pane(out, source ? &s : nullptr, target ? &t : nullptr, message);
  return out;
}

// Always includes the source, whatever the format; `line` calls this for Tagged.
std::string Record::console_line(bool colour) const {
  std::string out;
  out.reserve(line_capacity(source ? source->size() : 0, target ? target->size() : 0, message.size()));
  append_level(out, level, colour);
  const std::string_view s = source ? std::string_view(*source) : std::string_view();
  const std::string_view t = target ? std::string_view(*target) : std::string_view();
  append_pane(out, source ? &s : nullptr, target ? &t : nullptr, message);
  return out;
}

// Console lines drop the source and keep only the level, target and message.
std::string Record::line(Format format, bool colour) const {
  if (format == Format::Tagged) return console_line(colour);
  std::string out;
  out.reserve(line_capacity(0, target ? target->size() : 0, message.size()));
  append_level(out, level, colour);
  const std::string_view t = target ? std::string_view(*target) : std::string_view();
  append_pane(out, nullptr, target ? &t : nullptr, message);
  return out;
}

// Appends to `out` without clearing it, so a caller can reuse one buffer.
void append_line(std::string& out, LogLevel level, std::string_view source, std::string_view target,
                 std::string_view message, Format format, bool colour) {
  out.reserve(out.size() + line_capacity(source.size(), target.size(), message.size()));
  append_level(out, level, colour);
  append_pane(out, format == Format::Tagged ? &source : nullptr, &target, message);
}

bool colour_stderr() {
  // A function-local static is initialised exactly once, also under concurrent first calls.
  static const bool colour = ::isatty(STDERR_FILENO) == 1;
  return colour;
}

// These variables make a child write Tagged lines naming `source`, which `parse` reads back in the
// parent.
std::array<std::pair<std::string_view, std::string>, 2> child_env(std::string_view source) {
  return {{{"NK_LOG_FORMAT", "tagged"}, {"NK_LOG_SOURCE", std::string(source)}}};
}

// Invalid bytes become a fixed replacement sequence, and tab, CR and LF become spaces. Escape
// sequences are dropped whole, and other controls are dropped. The colour sequences in
// "\x1b[31mred\x1b[0m" leave just "red".
std::string sanitize(std::string text) {
  if (!needs_sanitizing(text)) return text;
  const std::string_view s = text;
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const Char c = decode(s, i);
    i += c.len;
    if (!c.valid) {
      out += "\xEF\xBF\xBD";
      continue;
    }
    if (c.cp == '\t' || c.cp == '\n' || c.cp == '\r') {
      out += ' ';
      continue;
    }
    if (c.cp == 0x1B) {
      // An ESC at the very end of the text is dropped with nothing after it.
      if (i >= s.size()) break;
      const Char next = decode(s, i);
      // The character after ESC is consumed whatever it is, so an ESC that opens neither kind of
      // sequence also takes its next character with it.
      i += next.len;
      if (next.cp == '[') {
        // Control sequence: parameters and intermediates up to the final byte.
        while (i < s.size()) {
          const Char p = decode(s, i);
          i += p.len;
          if (p.valid && p.cp >= 0x40 && p.cp <= 0x7E) break;
        }
      } else if (next.cp == ']') {
        // Operating-system command: up to BEL, or up to the string terminator ESC + one character.
        while (i < s.size()) {
          const Char p = decode(s, i);
          i += p.len;
          if (p.cp == 0x07) break;
          if (p.cp == 0x1B) {
            if (i < s.size()) i += decode(s, i).len;
            break;
          }
        }
      }
      continue;
    }
    if (is_control(c.cp)) continue;
    // `i` already points past the character, so stepping back `c.len` copies its original bytes.
    out.append(s.substr(i - c.len, c.len));
  }
  return out;
}

// The tag must be non-empty, contain no space, and be followed by the end of the text or a space.
// "[WARN] hi" gives ("WARN", " hi"), while "[a b] x" and "[x]y" give nothing.
std::optional<std::pair<std::string_view, std::string_view>> split_tag(std::string_view text) {
  if (text.empty() || text.front() != '[') return std::nullopt;
  const std::size_t close = text.find(']', 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view tag = text.substr(1, close - 1);
  if (tag.empty() || tag.find(' ') != std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(close + 1);
  if (!rest.empty() && rest.front() != ' ') return std::nullopt;
  return std::pair{tag, rest};
}

Record parse(std::string_view line) {
  // `s` owns the bytes that `text` and `source` point into; it must stay alive until the copies
  // are made below.
  std::string s = sanitize(std::string(line));
  std::optional<LogLevel> level;
  std::string_view text = s;
  if (auto tag = split_tag(s)) {
    // A tag is consumed here only when it is a level name; otherwise it stays in `text`, and the
    // loop below takes it as the source.
    if ((level = LogLevel::from_name(tag->first))) text = trim_start(tag->second);
  }
  // Guessing scans the whole sanitized line, tags included: "[rat] error: x" gives Error.
  if (!level) level = guess_level(s);
  // Leading tags are walked as views and the message copied once at the end: a child's line is
  // outside input, and copying the rest per tag made a line of many tags quadratic.
  std::optional<std::string_view> source;
  // Each tag overwrites the last, so the innermost one wins: "[WARN] [a] [b] x" gives source "b"
  // and message "x".
  while (auto tag = split_tag(text)) {
    source = tag->first;
    text = trim_start(tag->second);
  }
  Record r(*level, std::string(text));
  if (source) r.source = std::string(*source);
  // The order matters: `strip_segment` needs the target that `split_target` found, and `normalize`
  // then drops a target that stripping emptied.
  split_target(r);
  strip_segment(r);
  normalize(r);
  return r;
}

}  // namespace nk_log::format
