// The validator's window: the part of a buffer an object may still claim, so that no byte is
// claimed twice and nothing outside the buffer is read; and the byte sources it reads through.
// Positions count from the archive's first byte, which is taken to lie on a 16-byte boundary (as an
// AlignedBuffer's does), so alignment is checked on positions and the verdict does not depend on
// where the bytes happen to lie or in how many pieces.
// One part of the archive: callers include nk_archive/archive.hpp, which includes every part.
#pragma once

#include <nk_archive/declarations.hpp>
#include <nk_common/result.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace nk_archive {

// Bytes in one piece of memory, read where they lie.
class MemorySource {
 public:
  explicit MemorySource(const std::uint8_t* base) noexcept : base_(base) {}
  template <class T>
  T load(std::uint64_t pos) const noexcept {
    return nk_archive::load<T>(base_ + pos);
  }
  // Calls `f` with the address of bytes [pos, pos + n).
  template <class F>
  decltype(auto) with_bytes(std::uint64_t pos, std::uint64_t, F&& f) const {
    return f(base_ + pos);
  }
  static constexpr bool kCanFail = false;  // the caller vouches for `size` bytes at `base`

 private:
  const std::uint8_t* base_;
};

// Bytes in pieces, copied out on demand by `read(pos, std::span<std::uint8_t> out)`, which fills
// `out` with bytes [pos, pos + out.size()) and returns false when they are not all there. Only the
// parts validation looks at are copied: a list of scalars is never read.
template <class Read>
class CopySource {
 public:
  explicit CopySource(Read read) : read_(std::move(read)) {}
  template <class T>
  T load(std::uint64_t pos) {
    std::array<std::uint8_t, sizeof(T)> b{};
    copy(pos, b);
    return nk_archive::load<T>(b.data());
  }
  template <class F>
  decltype(auto) with_bytes(std::uint64_t pos, std::uint64_t n, F&& f) {
    if (n <= kSmall) {
      std::array<std::uint8_t, kSmall> b{};
      copy(pos, std::span(b.data(), n));
      return f(static_cast<const std::uint8_t*>(b.data()));
    }
    std::vector<std::uint8_t> b(n);
    copy(pos, b);
    return f(static_cast<const std::uint8_t*>(b.data()));
  }
  static constexpr bool kCanFail = true;
  // A read that failed (the validator asks only for bytes inside the length it was given, so
  // only a source shorter than it said fails one); what it should have read counts as zeros.
  std::optional<nk::Error> failure() const {
    if (!failed_at_) return std::nullopt;
    return nk::err("bytes at [{}, {}) could not be read", failed_at_->first, failed_at_->second);
  }

 private:
  static constexpr std::size_t kSmall = 16;
  void copy(std::uint64_t pos, std::span<std::uint8_t> out) {
    if (!read_(pos, out) && !failed_at_) failed_at_.emplace(pos, pos + out.size());
  }
  Read read_;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> failed_at_;
};

template <class Source>
class Validator {
 public:
  Validator(Source source, std::uint64_t len) : source_(std::move(source)), len_(len), low_(0), high_(len) {}

  std::uint8_t u8(std::uint64_t pos) { return source_.template load<std::uint8_t>(pos); }
  std::uint32_t u32(std::uint64_t pos) { return source_.template load<std::uint32_t>(pos); }
  std::int32_t i32(std::uint64_t pos) { return source_.template load<std::int32_t>(pos); }
  // Calls `f` with the address of bytes [pos, pos + n), which the caller has claimed.
  template <class F>
  decltype(auto) with_bytes(std::uint64_t pos, std::uint64_t n, F&& f) {
    return source_.with_bytes(pos, n, std::forward<F>(f));
  }
  const Source& source() const noexcept { return source_; }

  // Position designated by the relative offset stored at `field` (relative to `origin`).
  nk::Result<std::uint64_t> target(std::uint64_t origin, std::uint64_t field) {
    const std::int64_t t = static_cast<std::int64_t>(origin) + i32(field);
    if (t < 0 || static_cast<std::uint64_t>(t) > len_) {
      return nk::err("relative offset at {} points outside the buffer ({})", field, t);
    }
    return static_cast<std::uint64_t>(t);
  }

  // Claims [p, p + size) for one out-of-line object and validates its content with `inner(p)`,
  // during which only space before `p` is open to the object's own children. Afterwards the
  // object and everything before it are closed.
  template <class F>
  nk::Result<void> claim(std::uint64_t p, std::uint64_t size, std::size_t align, const char* what, F&& inner) {
    if (p < low_ || p > high_ || size > high_ - p) {
      return nk::err("{} at [{}, {}) lies outside the open range [{}, {})", what, p, static_cast<u128>(p) + size, low_,
                     high_);
    }
    if (p % align != 0) return nk::err("{} at {} is not aligned to {} bytes", what, p, align);
    const std::uint64_t saved = high_;
    high_ = p;
    nk::Result<void> r = inner(p);
    high_ = saved;
    if (!r.ok()) return r;
    low_ = p + size;
    return {};
  }

 private:
  Source source_;
  std::uint64_t len_;
  std::uint64_t low_;
  std::uint64_t high_;
};

}  // namespace nk_archive
