// The vocabulary every part of the archive shares: the field lists wire types declare, the
// Archive template that each kind of type specialises, and scalar loads and stores.
// One part of the archive: callers include nk_archive/archive.hpp, which includes every part.
#pragma once

#include <nk_archive/buffer.hpp>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

namespace nk_archive {

static_assert(std::endian::native == std::endian::little,
              "archived scalars are stored in host order; a big-endian host would need byte swaps");

using i128 = __int128;
using u128 = unsigned __int128;

// Texts of this many bytes or more cannot be written: the length word has 30 bits.
inline constexpr std::uint64_t kMaxTextLen = std::uint64_t{1} << 30;

using TextSet = std::set<std::string>;

constexpr std::size_t align_up(std::size_t v, std::size_t a) { return (v + a - 1) / a * a; }

template <auto... F>
struct Fields {};

// Marks a std::size_t field that travels as an unsigned 32-bit count.
template <auto M>
struct CountOf {};
template <auto M>
inline constexpr CountOf<M> count{};

// Largest valid value of a unit enumeration; each such enumeration specialises it.
template <class E>
inline constexpr std::uint8_t enum_max = 0;

template <class T>
struct Archive;  // one specialisation per kind of type, below

template <class T>
using View = typename Archive<T>::view;

// Valid UTF-8 in the strict sense (no overlong forms, surrogates or values above U+10FFFF).
bool is_utf8(const std::uint8_t* p, std::size_t n) noexcept;
// 64-bit hash that places set members in buckets.
std::uint64_t text_hash(std::string_view s) noexcept;

template <class T>
T load(const std::uint8_t* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <class T>
void store(std::uint8_t* p, const T& v) noexcept {
  std::memcpy(p, &v, sizeof(T));
}

}  // namespace nk_archive
