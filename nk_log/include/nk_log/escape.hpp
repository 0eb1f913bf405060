// Text from outside (environment variables, peers' names, a child's output) placed inside a log
// line: escaped so that it can neither end the line early and forge a second one, nor send
// sequences to a terminal. Also the character classes that checks of such text share.
#pragma once

#include <string>
#include <string_view>

namespace nk::log {

// C0 controls, DEL and the C1 controls (U+0080 to U+009F).
constexpr bool is_control(char32_t cp) noexcept { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Unicode White_Space: the ASCII blanks and U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
constexpr bool is_unicode_space(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// `text` with every control character and both Unicode line breaks (U+2028, U+2029) written as
// an escape: "\n", "\r", "\t", "\x1b" for the other C0 controls and DEL, "\u{85}" for C1 controls
// and the line breaks; a byte that is not UTF-8 becomes "\xff". Everything else, backslashes
// included, stays as it is, so an ordinary value reads the same in the log as where it was set.
std::string escaped(std::string_view text);

}  // namespace nk::log
