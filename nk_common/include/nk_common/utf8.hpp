// UTF-8 of text from outside (environment variables, C callers' strings, peers' names, a child's
// standard error): one decoder for checking, sanitising and lossy conversion.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace nk {

struct Utf8Char {
  char32_t cp;      // U+FFFD for a malformed sequence
  std::size_t len;  // bytes taken from the text, at least 1
  bool valid;
};

// Decodes the character at `i` (< s.size()). Well-formed UTF-8 only: no overlong forms, no
// surrogates, nothing above U+10FFFF. A malformed sequence yields U+FFFD for its longest
// valid-looking start, the usual way of replacing bad UTF-8.
constexpr Utf8Char decode_utf8(std::string_view s, std::size_t i) noexcept {
  const auto b = static_cast<std::uint8_t>(s[i]);
  if (b < 0x80) return {b, 1, true};
  std::size_t len = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;  // overlong
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;  // overlong
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {U'\uFFFD', 1, false};
  }
  std::size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    const auto c = static_cast<std::uint8_t>(s[i + k]);
    const std::uint8_t l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
    if (c < l || c > h) break;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (k < len) return {U'\uFFFD', k, false};
  return {cp, len, true};
}

constexpr bool is_valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    if (!std::is_constant_evaluated()) {
      // Skip ASCII eight bytes at a time; texts are mostly ASCII.
      while (n - i >= 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if ((w & 0x8080808080808080ull) != 0) break;
        i += 8;
      }
      if (i >= n) break;
    }
    const Utf8Char c = decode_utf8(s, i);
    if (!c.valid) return false;
    i += c.len;
  }
  return true;
}

// Valid UTF-8 with every malformed sequence replaced by U+FFFD.
inline std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Char c = decode_utf8(bytes, i);
    if (c.valid)
      out.append(bytes.substr(i, c.len));
    else
      out += "\xEF\xBF\xBD";
    i += c.len;
  }
  return out;
}

}  // namespace nk
