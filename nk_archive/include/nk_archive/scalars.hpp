// Archives of scalars, bool, unit enumerations, counts and fixed arrays of scalars.
// One part of the archive: callers include nk_archive/archive.hpp, which includes every part.
#pragma once

#include <nk_archive/declarations.hpp>
#include <nk_archive/validator.hpp>
#include <nk_archive/writer.hpp>
#include <nk_common/result.hpp>

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace nk_archive {

// bool and unit enumerations get their own archives below, because not every byte is a valid value
// for them; long double is not a Scalar.
template <class T>
concept Scalar = (std::is_arithmetic_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, long double>) ||
                 std::is_same_v<T, i128> || std::is_same_v<T, u128>;

// Common defaults: no out-of-line children, nothing to check.
struct Leaf {
  static constexpr bool no_children = true;
  static constexpr bool no_checks = true;
  static constexpr bool memcpy_ok = false;
};

// Alignment equals size, so a 16-byte i128 sits at a multiple of 16, which is
// AlignedBuffer::kAlign. memcpy_ok lets lists copy these elements in one block and read them as a
// span.
template <Scalar T>
struct Archive<T> : Leaf {
  static constexpr std::size_t size = sizeof(T);
  static constexpr std::size_t align = sizeof(T);
  static constexpr bool memcpy_ok = true;
  using view = T;
  static bool serialize(Writer&, const T&) { return true; }
  static void resolve(const T& v, Cursor&, std::uint8_t* out, std::uint64_t) { store(out, v); }
  template <class S>
  static nk::Result<void> validate(Validator<S>&, std::uint64_t) {
    return {};
  }
  static void decode(const std::uint8_t* p, T& out) { out = load<T>(p); }
  static view view_at(const std::uint8_t* p) { return load<T>(p); }
};

template <>
struct Archive<bool> : Leaf {
  static constexpr std::size_t size = 1;
  static constexpr std::size_t align = 1;
  // Only 0 and 1 are valid, so a list of bools must check each element.
  static constexpr bool no_checks = false;
  using view = bool;
  static bool serialize(Writer&, bool) { return true; }
  static void resolve(bool v, Cursor&, std::uint8_t* out, std::uint64_t) { *out = v ? 1 : 0; }
  template <class S>
  static nk::Result<void> validate(Validator<S>& v, std::uint64_t p) {
    if (const std::uint8_t b = v.u8(p); b > 1) return nk::err("bool at {} holds {}", p, b);
    return {};
  }
  // Comparing with 1 relies on validation having rejected every byte above 1.
  static void decode(const std::uint8_t* p, bool& out) { out = *p == 1; }
  static view view_at(const std::uint8_t* p) { return *p == 1; }
};

template <class E>
  requires std::is_enum_v<E>
struct Archive<E> : Leaf {
  // A one-byte underlying type is what lets the tag be stored as a single byte and compared with
  // enum_max.
  static_assert(std::is_same_v<std::underlying_type_t<E>, std::uint8_t>, "unit enumerations are one byte");
  static constexpr std::size_t size = 1;
  static constexpr std::size_t align = 1;
  static constexpr bool no_checks = false;
  using view = E;
  static bool serialize(Writer&, E) { return true; }
  static void resolve(E v, Cursor&, std::uint8_t* out, std::uint64_t) { *out = static_cast<std::uint8_t>(v); }
  template <class S>
  static nk::Result<void> validate(Validator<S>& v, std::uint64_t p) {
    // enum_max defaults to 0, so an enumeration that does not specialise it accepts only tag 0.
    if (const std::uint8_t tag = v.u8(p); tag > enum_max<E>) {
      return nk::err("enumeration tag {} at {} is out of range (at most {})", tag, p, enum_max<E>);
    }
    return {};
  }
  static void decode(const std::uint8_t* p, E& out) { out = static_cast<E>(*p); }
  static view view_at(const std::uint8_t* p) { return static_cast<E>(*p); }
};

// A machine-word count or dimension travelling as unsigned 32 bits; one that does not fit is an
// error rather than being cut.
struct CountArchive : Leaf {
  static constexpr std::size_t size = 4;
  static constexpr std::size_t align = 4;
  using view = std::size_t;
  // The range is checked here, before resolve stores the value, so the writer fails rather than
  // cutting the value: 2^32 fails here, while 2^32 - 1 is written.
  static bool serialize(Writer& w, std::size_t v) {
    if (v > UINT32_MAX) return w.fail(nk::err("count {} does not fit its 32-bit wire field", v));
    return true;
  }
  static void resolve(std::size_t v, Cursor&, std::uint8_t* out, std::uint64_t) {
    store<std::uint32_t>(out, static_cast<std::uint32_t>(v));
  }
  template <class S>
  static nk::Result<void> validate(Validator<S>&, std::uint64_t) {
    return {};
  }
  // Widens the 32-bit wire value back to std::size_t.
  static void decode(const std::uint8_t* p, std::size_t& out) { out = load<std::uint32_t>(p); }
  static view view_at(const std::uint8_t* p) { return load<std::uint32_t>(p); }
};

// Fixed arrays of scalars: elements one after another, no length.
template <Scalar T, std::size_t N>
struct Archive<std::array<T, N>> : Leaf {
  // For example std::array<float, 3> is 12 bytes aligned to 4, with no padding between elements.
  // memcpy_ok stays false from Leaf, so a list of arrays is resolved one element at a time.
  static constexpr std::size_t size = sizeof(T) * N;
  static constexpr std::size_t align = sizeof(T);
  using view = std::array<T, N>;
  static bool serialize(Writer&, const std::array<T, N>&) { return true; }
  static void resolve(const std::array<T, N>& v, Cursor&, std::uint8_t* out, std::uint64_t) {
    std::memcpy(out, v.data(), size);
  }
  template <class S>
  static nk::Result<void> validate(Validator<S>&, std::uint64_t) {
    return {};
  }
  static void decode(const std::uint8_t* p, std::array<T, N>& out) { std::memcpy(out.data(), p, size); }
  // Returns a copy of the elements, not a pointer into the buffer.
  static view view_at(const std::uint8_t* p) {
    view v;
    std::memcpy(v.data(), p, size);
    return v;
  }
};

}  // namespace nk_archive
