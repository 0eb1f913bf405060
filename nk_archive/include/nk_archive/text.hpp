// Archive of texts (std::string), read in place as std::string_view.
// One part of the archive: callers include nk_archive/archive.hpp, which includes every part.
#pragma once

#include <nk_archive/declarations.hpp>
#include <nk_archive/validator.hpp>
#include <nk_archive/writer.hpp>
#include <nk_common/result.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace nk_archive {

// Texts: 8 bytes; up to 8 bytes inline (0xFF-filled), longer ones as a length word and offset.

namespace text {
// A byte from 0x80 to 0xBF is a UTF-8 continuation byte, so valid inline text never starts with
// one. An empty inline text is all 0xFF.
inline bool is_out_of_line(const std::uint8_t* p) { return p[0] >= 0x80 && p[0] <= 0xBF; }
inline std::uint32_t length_word(std::uint64_t len) {
  // The low 6 bits of the length go in bits 0 to 5, bit 7 is set, and the rest of the length goes
  // in bits 8 to 31, which makes 30 bits. Length 100 gives 0x80 | 0x24 | 0x100 = 0x1A4, whose
  // first little-endian byte 0xA4 marks the field as out of line.
  return static_cast<std::uint32_t>(0x80 | (len & 0x3F) | ((len >> 6) << 8));
}
inline std::uint64_t length_of_word(std::uint32_t w) { return (w & 0x3F) | (std::uint64_t{w >> 8} << 6); }
// 0xFF never occurs in UTF-8, so the first 0xFF ends inline text. A text of exactly 8 bytes has no
// 0xFF and gives 8.
inline std::size_t inline_length(const std::uint8_t* p) {
  const void* ff = std::memchr(p, 0xFF, 8);
  return ff == nullptr ? 8 : static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - p);
}
// For a validated text field.
inline std::string_view read(const std::uint8_t* p) {
  if (is_out_of_line(p)) {
    const std::uint64_t len = length_of_word(load<std::uint32_t>(p));
    // The offset counts from the start of the field, not from the offset word; validate uses the
    // same base when it calls v.target(p, p + 4).
    const std::uint8_t* bytes = p + load<std::int32_t>(p + 4);
    return {reinterpret_cast<const char*>(bytes), len};
  }
  return {reinterpret_cast<const char*>(p), inline_length(p)};
}
}  // namespace text

template <>
struct Archive<std::string> {
  static constexpr std::size_t size = 8;
  static constexpr std::size_t align = 4;
  static constexpr bool no_children = false;
  static constexpr bool no_checks = false;
  static constexpr bool memcpy_ok = false;
  using view = std::string_view;

  static bool serialize(Writer& w, std::string_view s) {
    if (s.size() >= kMaxTextLen) {
      return w.fail(nk::err("text of {} bytes is too long to archive (limit {})", s.size(), kMaxTextLen - 1));
    }
    // A text longer than 8 bytes is appended now and its position pushed; resolve takes it back
    // with c.take(), so the two must visit texts in the same order.
    if (s.size() > 8) {
      w.push(w.pos());
      w.append(s.data(), s.size());
    }
    return true;
  }
  static void resolve(std::string_view s, Cursor& c, std::uint8_t* out, std::uint64_t pos) {
    if (s.size() <= 8) {
      // Fill first, then copy, so bytes past the text stay 0xFF.
      std::memset(out, 0xFF, 8);
      if (!s.empty()) std::memcpy(out, s.data(), s.size());
      return;
    }
    store<std::uint32_t>(out, text::length_word(s.size()));
    put_offset(c, out + 4, pos, c.take());
  }
  template <class S>
  static nk::Result<void> validate(Validator<S>& v, std::uint64_t p) {
    return v.with_bytes(p, size, [&](const std::uint8_t* field) -> nk::Result<void> {
      if (!text::is_out_of_line(field)) {
        if (!is_utf8(field, text::inline_length(field))) return nk::err("text at {} is not valid UTF-8", p);
        return {};
      }
      const std::uint64_t len = text::length_of_word(load<std::uint32_t>(field));
      // Lengths up to 8 are stored inline, so each text has exactly one valid encoding.
      if (len < 9) return nk::err("out-of-line text at {} has length {}, below 9", p, len);
      NK_TRY(std::uint64_t at, v.target(p, p + 4));
      return v.claim(at, len, 1, "text", [&](std::uint64_t bytes) -> nk::Result<void> {
        return v.with_bytes(bytes, len, [&](const std::uint8_t* b) -> nk::Result<void> {
          if (!is_utf8(b, len)) return nk::err("text at {} is not valid UTF-8", at);
          return {};
        });
      });
    });
  }
  // Assumes the field passed validation, which checked the length, the offset target and the
  // UTF-8.
  static void decode(const std::uint8_t* p, std::string& out) { out.assign(text::read(p)); }
  static view view_at(const std::uint8_t* p) { return text::read(p); }
};

}  // namespace nk_archive
