// Zero-copy archive: a writer that turns one value (the root) into a single 16-byte-aligned
// buffer, a validator that checks such a buffer once so it can be read in place, and a decoder
// back into owned values.
//
// Wire types describe themselves once and every operation is derived from that description:
//
//   struct Point { double x; double y;
//     using archive_fields = nk_archive::Fields<&Point::x, &Point::y>; };
//
// - records:      `using archive_fields = Fields<&T::a, &T::b, ...>` (archived in that order); an
//                 aggregate whose list names every data member once, which the archive checks;
//                 `nk_archive::count<&T::n>` archives a std::size_t as an unsigned 32-bit count;
// - enumerations with fields: a wrapper struct holding a std::variant, declaring
//                 `static constexpr auto archive_variant = &T::value;`. A variant alternative that
//                 declares `using archive_variant_fields = Fields<...>` is laid out as the tag byte
//                 followed by those fields; any other alternative type is one unnamed field;
// - unit enumerations: `enum class E : std::uint8_t` plus `nk_archive::enum_max<E>`;
// - std::string (text), std::vector (list), nk::SharedBytes (a list of bytes), std::optional,
//   std::array, TextSet, and the scalars.
//
// Byte rules: little-endian; records place each field at its alignment; out-of-line objects (text
// bytes, list elements, set tables) are written before whatever refers to them and referenced by
// signed 32-bit offsets relative to the referring field; the root fills the end of the buffer.
#pragma once

// The archive's parts, each a header of its own.
#include <nk_archive/declarations.hpp>
#include <nk_archive/list.hpp>
#include <nk_archive/optional.hpp>
#include <nk_archive/record.hpp>
#include <nk_archive/roots.hpp>
#include <nk_archive/scalars.hpp>
#include <nk_archive/shared_bytes.hpp>
#include <nk_archive/text.hpp>
#include <nk_archive/text_set.hpp>
#include <nk_archive/validator.hpp>
#include <nk_archive/variant.hpp>
#include <nk_archive/writer.hpp>
