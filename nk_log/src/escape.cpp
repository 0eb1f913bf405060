/*
 * Makes text fit on one log line: line breaks, control characters and U+2028/U+2029 become visible
 * escapes, and bytes that are not UTF-8 become `\xHH`, so a value cannot end the line or pose as a
 * second record. `escaped` decodes one character at a time and appends either its bytes or an
 * escape.
 */
#include "nk_log/escape.hpp"

#include <nk_common/utf8.hpp>

#include <fmt/format.h>

namespace nk::log {

namespace {

constexpr bool needs_escape(char32_t cp) noexcept { return is_control(cp) || cp == 0x2028 || cp == 0x2029; }

}  // namespace

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8(text, i);
    if (!c.valid) {
      for (std::size_t k = 0; k < c.len; ++k) {
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[i + k]));
      }
    } else if (!needs_escape(c.cp)) {
      out.append(text.substr(i, c.len));
    } else if (c.cp == '\n') {
      out += "\\n";
    } else if (c.cp == '\r') {
      out += "\\r";
    } else if (c.cp == '\t') {
      out += "\\t";
    } else if (c.cp < 0x80) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(c.cp));
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(c.cp));
    }
    i += c.len;
  }
  return out;
}

}  // namespace nk::log
