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

// Validates `bytes` as an archive whose root is a T and returns a view of the root in place. The
// view borrows `bytes`.
template <class T>
nk::Result<View<T>> access(std::span<const std::uint8_t> bytes) {
  using A = Archive<T>;
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % AlignedBuffer::kAlign != 0) {
    return nk::err("buffer is not aligned to {} bytes", AlignedBuffer::kAlign);
  }
  if (bytes.size() < A::size) {
    return nk::err("buffer of {} bytes is shorter than its {}-byte root", bytes.size(), A::size);
  }
  Validator v(bytes.data(), bytes.size());
  const std::uint64_t root = bytes.size() - A::size;
  NK_TRY_VOID(v.claim(root, A::size, A::align, "root", [&](const std::uint8_t* p) { return A::validate(v, p); }));
  return A::view_at(bytes.data() + root);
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
