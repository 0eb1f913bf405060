/*
 * Reads data samples held either as the layer's payload, kept from an offset, or as an owned
 * buffer. array_shape validates the archived NetArray through copy_to and reads its rows, columns
 * and element run without joining the payload. copy_block then copies a column-major block out of
 * it, and stored_shape picks the element type.
 */
#include "nk_sea/client/sample_bytes.hpp"

#include <nk_archive/archive.hpp>
#include <nk_common/fault.hpp>
#include <nk_sea/net/net_array.hpp>

#include <array>
#include <cstring>

namespace nk_sea::client {

SampleBytes SampleBytes::kept(nk::zenoh::Payload payload, std::size_t offset) {
  SampleBytes out;
  // Clamps the offset so that size() cannot underflow: a 10-byte payload kept from 12 keeps from
  // 10 and has size 0.
  if (offset > payload.size()) offset = payload.size();
  out.kept_.emplace(std::move(payload));
  out.offset_ = offset;
  return out;
}

std::size_t SampleBytes::size() const noexcept { return kept_ ? kept_->size() - offset_ : own_.size(); }

bool SampleBytes::copy_to(std::size_t offset, std::span<std::uint8_t> out) const {
  const std::size_t n = size();
  // The test is written as n - offset so that offset + out.size() cannot overflow. With n 8 and
  // offset 6, a 3-byte out fails because 3 > 2.
  if (offset > n || out.size() > n - offset) return false;
  if (out.empty()) return true;
  if (kept_) return kept_->copy_to(offset_ + offset, out);
  std::memcpy(out.data(), own_.data() + offset, out.size());
  return true;
}

nk_archive::AlignedBuffer SampleBytes::into_aligned() && {
  // An owned buffer moves out without a copy; kept bytes are copied into a fresh aligned buffer.
  if (!kept_) return std::move(own_);
  nk_archive::AlignedBuffer out;
  const std::size_t n = size();
  out.reserve(n);
  if (!copy_to(0, std::span(out.grow_uninit(n), n))) nk::fault("kept sample bytes shrank while copied");
  kept_.reset();
  return out;
}

template <class T>
nk::Result<ArrayShape> array_shape(const SampleBytes& bytes) {
  using Array = net::NetArray<T>;
  using A = nk_archive::Archive<Array>;
  NK_TRY(const std::uint64_t root,
         nk_archive::validate_copied<Array>(
             bytes.size(), [&](std::uint64_t pos, std::span<std::uint8_t> out) { return bytes.copy_to(pos, out); }));
  // The root struct is copied into aligned local storage so that its fields can be read in place.
  alignas(nk_archive::AlignedBuffer::kAlign) std::array<std::uint8_t, A::size> copy{};
  if (!bytes.copy_to(root, copy)) return nk::err("root at {} lies outside the buffer", root);
  const auto view = A::view_at(copy.data());
  // The list field holds its elements' offset, relative to the field, then their count.
  constexpr std::size_t list_at = A::template offset_of<&Array::data>;
  // first is the field's own position plus its signed offset: with root 64, list_at 8 and a stored
  // -40, first is 32.
  ArrayShape shape{.rows = view.template get<&Array::rows>(),
                   .cols = view.template get<&Array::cols>(),
                   .first = static_cast<std::uint64_t>(static_cast<std::int64_t>(root + list_at) +
                                                       nk_archive::load<std::int32_t>(copy.data() + list_at)),
                   .count = nk_archive::load<std::uint32_t>(copy.data() + list_at + 4)};
  NK_TRY(std::uint64_t needed, Array::element_count(shape.rows, shape.cols));
  // A count that disagrees with rows times cols is refused, so copy_block can trust the run's
  // length.
  if (needed != shape.count) {
    return nk::err("{} x {} needs {} elements but holds {}", shape.rows, shape.cols, needed, shape.count);
  }
  return shape;
}

template <class T>
void copy_block(const SampleBytes& bytes, const ArrayShape& shape, std::span<T> out, std::size_t rows,
                std::size_t cols) {
  if (shape.rows < rows || shape.cols < cols) {
    nk::fault("received a {} x {} matrix for a {} x {} buffer", shape.rows, shape.cols, rows, cols);
  }
  if (out.size() < rows * cols) nk::fault("a buffer of {} elements for a {} x {} block", out.size(), rows, cols);
  if (rows == 0 || cols == 0) return;
  auto* to = reinterpret_cast<std::uint8_t*>(out.data());
  // Whole columns lie back to back: one copy.
  const std::size_t runs = rows == shape.rows ? 1 : cols;
  // Columns are shape.rows elements apart. For a 4 x 3 double sample read as a 2 x 2 block, there
  // are 2 runs of 16 bytes, and column c starts at first + c * 32.
  const std::size_t run = (rows == shape.rows ? rows * cols : rows) * sizeof(T);
  for (std::size_t c = 0; c < runs; ++c) {
    const std::uint64_t from = shape.first + c * shape.rows * sizeof(T);
    if (!bytes.copy_to(from, std::span(to + c * run, run))) nk::fault("column {} lies outside the sample", c);
  }
}

#define NK_SEA_SAMPLE_ARRAY(T)                                        \
  template nk::Result<ArrayShape> array_shape<T>(const SampleBytes&); \
  template void copy_block<T>(const SampleBytes&, const ArrayShape&, std::span<T>, std::size_t, std::size_t);
NK_SEA_SAMPLE_ARRAY(double)
NK_SEA_SAMPLE_ARRAY(float)
NK_SEA_SAMPLE_ARRAY(std::int32_t)
NK_SEA_SAMPLE_ARRAY(std::uint8_t)
#undef NK_SEA_SAMPLE_ARRAY

nk::Result<ArrayShape> stored_shape(const SampleBytes& bytes, VariableType element_type) {
  switch (element_type) {
    case VariableType::U8:
      return array_shape<std::uint8_t>(bytes);
    case VariableType::I32:
      return array_shape<std::int32_t>(bytes);
    case VariableType::F32:
      return array_shape<float>(bytes);
    case VariableType::F64:
      return array_shape<double>(bytes);
    case VariableType::Untyped:
      break;
  }
  // Untyped, and any value no case names, ends here.
  return nk::err("payload names no element type");
}

}  // namespace nk_sea::client
