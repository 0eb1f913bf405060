// Writing a root value into a buffer, and validating, viewing and decoding a buffer's root.
// One part of the archive: callers include nk_archive/archive.hpp, which includes every part.
#pragma once

#include <nk_archive/buffer.hpp>
#include <nk_archive/declarations.hpp>
#include <nk_archive/validator.hpp>
#include <nk_archive/writer.hpp>
#include <nk_common/result.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace nk_archive {

template <class A, class T>
bool Writer::write_object(const T& v, std::uint64_t& position) {
  const std::size_t mark = this->mark();
  if (!A::serialize(*this, v)) return false;
  pad_to(A::align);
  position = pos();
  std::uint8_t* out = append_zero(A::size);
  Cursor c = cursor(mark);
  A::resolve(v, c, out, position);
  release(mark);
  return !error_.has_value();
}

template <class T>
nk::Result<std::span<std::uint8_t>> Writer::write_after(std::size_t prefix, const T& root) {
  buf_.clear();
  queue_.clear();
  error_.reset();
  (void)buf_.grow_uninit(prefix);
  base_ = prefix;
  std::uint64_t position = 0;
  const bool written = write_object<Archive<T>>(root, position);
  base_ = 0;
  if (!written) {
    nk::Error e = std::move(*error_);
    error_.reset();
    buf_.clear();
    return e;
  }
  return buf_.bytes();
}

template <class T>
nk::Result<std::span<const std::uint8_t>> Writer::write(const T& root) {
  NK_TRY(std::span<const std::uint8_t> bytes, write_after(0, root));
  return bytes;
}

// Archives `root` into a fresh buffer, with room for `capacity` bytes from the start (see
// Writer::reserve).
template <class T>
nk::Result<AlignedBuffer> to_bytes(const T& root, std::size_t capacity = 0) {
  Writer w;
  w.reserve(capacity);
  auto r = w.write(root);
  if (!r.ok()) return std::move(r).error();
  return w.take();
}

// Validates the `size` bytes that `source` reads (a MemorySource or a CopySource) as an archive
// whose root is a T; the root fills the last Archive<T>::size of them.
template <class T, class Source>
nk::Result<void> validate_root(Source source, std::uint64_t size) {
  using A = Archive<T>;
  if (size < A::size) return nk::err("buffer of {} bytes is shorter than its {}-byte root", size, A::size);
  Validator<Source> v(std::move(source), size);
  const std::uint64_t root = size - A::size;
  nk::Result<void> r = v.claim(root, A::size, A::align, "root", [&](std::uint64_t p) { return A::validate(v, p); });
  if constexpr (Source::kCanFail) {
    // A verdict reached over bytes that could not be read is no verdict.
    if (auto failed = v.source().failure()) return std::move(*failed);
  }
  return r;
}

// Validates `bytes` as an archive whose root is a T and returns a view of the root in place. The
// view borrows `bytes`.
template <class T>
nk::Result<View<T>> access(std::span<const std::uint8_t> bytes) {
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % AlignedBuffer::kAlign != 0) {
    return nk::err("buffer is not aligned to {} bytes", AlignedBuffer::kAlign);
  }
  NK_TRY_VOID(validate_root<T>(MemorySource(bytes.data()), bytes.size()));
  return Archive<T>::view_at(bytes.data() + bytes.size() - Archive<T>::size);
}

// Validates `size` bytes that do not lie in one piece as an archive whose root is a T, reading
// them through `read(std::uint64_t pos, std::span<std::uint8_t> out) -> bool` (see CopySource),
// and returns the root's position. The verdict, error text included, is the one `access` gives for
// the same bytes in an AlignedBuffer. Only what validation looks at is copied: for a record of
// scalars and lists of scalars, the root alone.
template <class T, class Read>
nk::Result<std::uint64_t> validate_copied(std::uint64_t size, Read read) {
  NK_TRY_VOID(validate_root<T>(CopySource<Read>(std::move(read)), size));
  return size - Archive<T>::size;
}

// The root of a buffer that has already passed `access` for the same T.
template <class T>
View<T> access_unchecked(std::span<const std::uint8_t> bytes) {
  return Archive<T>::view_at(bytes.data() + bytes.size() - Archive<T>::size);
}

// An owned value of the root of a validated buffer.
template <class T>
T decode_root(std::span<const std::uint8_t> validated) {
  T out{};
  Archive<T>::decode(validated.data() + validated.size() - Archive<T>::size, out);
  return out;
}

// Validates, then decodes.
template <class T>
nk::Result<T> from_bytes(std::span<const std::uint8_t> bytes) {
  NK_TRY_VOID(access<T>(bytes));
  return decode_root<T>(bytes);
}

}  // namespace nk_archive
