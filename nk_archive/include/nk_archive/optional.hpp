// Archive of std::optional and its in-place view.
// One part of the archive: callers include nk_archive/archive.hpp, which includes every part.
#pragma once

#include <nk_archive/declarations.hpp>
#include <nk_archive/validator.hpp>
#include <nk_archive/writer.hpp>
#include <nk_common/result.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace nk_archive {

// Optionals: tag 0 absent, 1 present with the value at its alignment.

template <class T>
class OptionalView {
 public:
  using A = Archive<T>;
  // The value starts at the first offset past the tag byte that suits its alignment: 4 for a
  // 4-aligned value, 1 for a byte-aligned one.
  static constexpr std::size_t value_offset = align_up(1, A::align);
  explicit OptionalView(const std::uint8_t* p) : p_(p) {}
  bool has_value() const noexcept { return *p_ == 1; }
  explicit operator bool() const noexcept { return has_value(); }
  typename A::view value() const { return A::view_at(p_ + value_offset); }
  const std::uint8_t* data() const noexcept { return p_; }

 private:
  const std::uint8_t* p_;
};

template <class T>
struct Archive<std::optional<T>> {
  using A = Archive<T>;
  static constexpr std::size_t value_offset = align_up(1, A::align);
  // Tag plus value, rounded up to the value's alignment: a u32 gives align_up(4 + 4, 4) = 8 and a
  // bool gives align_up(1 + 1, 1) = 2.
  static constexpr std::size_t size = align_up(value_offset + A::size, A::align);
  static constexpr std::size_t align = A::align;
  static constexpr bool no_children = A::no_children;
  // The tag byte always needs checking, even when the value itself needs none.
  static constexpr bool no_checks = false;
  static constexpr bool memcpy_ok = false;
  using view = OptionalView<T>;

  // An absent optional writes nothing out of line; a present one writes its value's children.
  static bool serialize(Writer& w, const std::optional<T>& v) { return !v || A::serialize(w, *v); }
  static void resolve(const std::optional<T>& v, Cursor& c, std::uint8_t* out, std::uint64_t pos) {
    *out = v ? 1 : 0;
    if (v) A::resolve(*v, c, out + value_offset, pos + value_offset);
  }
  template <class S>
  static nk::Result<void> validate(Validator<S>& v, std::uint64_t p) {
    const std::uint8_t tag = v.u8(p);
    // Only 0 and 1 are accepted, so decode and has_value can test for 1 alone.
    if (tag > 1) return nk::err("optional tag {} at {} is neither 0 nor 1", tag, p);
    // The value is validated only when present, so an absent optional's value bytes are never
    // read.
    if (tag == 1) return A::validate(v, p + value_offset);
    return {};
  }
  static void decode(const std::uint8_t* p, std::optional<T>& out) {
    // This relies on a validated tag; emplace default-constructs the value before A::decode fills
    // it.
    if (*p == 1) {
      out.emplace();
      A::decode(p + value_offset, *out);
    } else {
      out.reset();
    }
  }
  static view view_at(const std::uint8_t* p) { return view(p); }
};

}  // namespace nk_archive
