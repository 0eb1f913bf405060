// The archive of one stored data sample, and what a catch reads of it.
//
// A small payload's archive is copied into aligned memory of its own when it is stored. A large
// one stays in the layer's buffers as it arrived: storing it, and with that the sender's
// acknowledgement, then waits for no copy of the whole payload, and its elements are copied once,
// at the catch, straight to where they go.
#pragma once

#include <nk_archive/buffer.hpp>
#include <nk_common/result.hpp>
#include <nk_sea/sea.hpp>
#include <nk_zenoh/zenoh.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace nk_sea::client {

class SampleBytes {
 public:
  SampleBytes() = default;
  // Implicit: a sample's aligned copy is its bytes.
  SampleBytes(nk_archive::AlignedBuffer bytes) : own_(std::move(bytes)) {}
  // Bytes [offset, end) of `payload`, kept without a copy; empty when offset lies past the end.
  static SampleBytes kept(nk::zenoh::Payload payload, std::size_t offset);

  std::size_t size() const noexcept;
  bool is_kept() const noexcept { return kept_.has_value(); }
  // The aligned buffer of bytes that are not kept; null for kept ones.
  const nk_archive::AlignedBuffer* own() const noexcept { return kept_ ? nullptr : &own_; }
  // Copies bytes [offset, offset + out.size()); false when that range is not inside.
  bool copy_to(std::size_t offset, std::span<std::uint8_t> out) const;
  // The bytes in aligned memory: the buffer itself, or a copy of kept bytes.
  nk_archive::AlignedBuffer into_aligned() &&;

 private:
  nk_archive::AlignedBuffer own_;
  std::optional<nk::zenoh::Payload> kept_;
  std::size_t offset_ = 0;
};

// Where the parts of an archived NetArray<T> lie, read from its root alone.
struct ArrayShape {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::uint64_t first = 0;  // byte position of the first element
  std::uint64_t count = 0;  // number of elements
};

// The shape of `bytes` as a NetArray<T> archive (T: double, float, std::int32_t, std::uint8_t),
// once the archive's validator has passed them as one (nk_archive::validate_copied, through
// copy_to) and rows x cols has been checked to be the element count. The validator reads only the
// root of such an archive, so kept bytes are checked where they lie, and its verdict is the one the
// same bytes get in aligned memory. Positions count from the archive's first byte.
template <class T>
nk::Result<ArrayShape> array_shape(const SampleBytes& bytes);

// array_shape for the element type a payload's header names; fails with "payload names no element
// type" for Untyped. This is the validation a sample passes once, when it is stored: dimensions
// that do not describe the element list make no matrix, and stored, such an array would reach the
// catch of its id and fail the exchange there.
nk::Result<ArrayShape> stored_shape(const SampleBytes& bytes, VariableType element_type);

// Copies the top-left rows x cols block of the array into `out` (column-major, rows x cols
// elements), reading each column's elements where they lie. The caller has checked that the
// array has at least rows rows and cols columns.
template <class T>
void copy_block(const SampleBytes& bytes, const ArrayShape& shape, std::span<T> out, std::size_t rows,
                std::size_t cols);

}  // namespace nk_sea::client
