// The validator's window: the part of a buffer an object may still claim, so that no byte is
// claimed twice and nothing outside the buffer is read.
// One part of the archive: callers include nk_archive/archive.hpp, which includes every part.
#pragma once

#include <nk_archive/declarations.hpp>
#include <nk_common/result.hpp>

#include <cstddef>
#include <cstdint>

namespace nk_archive {

class Validator {
 public:
  Validator(const std::uint8_t* base, std::uint64_t len) noexcept : base_(base), len_(len), low_(0), high_(len) {}

  std::uint64_t pos_of(const std::uint8_t* p) const noexcept { return static_cast<std::uint64_t>(p - base_); }

  // Position designated by the relative offset stored at `field` (relative to `origin`).
  nk::Result<std::uint64_t> target(const std::uint8_t* origin, const std::uint8_t* field) const {
    const std::int64_t t = static_cast<std::int64_t>(pos_of(origin)) + load<std::int32_t>(field);
    if (t < 0 || static_cast<std::uint64_t>(t) > len_) {
      return nk::err("relative offset at {} points outside the buffer ({})", pos_of(field), t);
    }
    return static_cast<std::uint64_t>(t);
  }

  // Claims [p, p + size) for one out-of-line object and validates its content with `inner`,
  // during which only space before `p` is open to the object's own children. Afterwards the
  // object and everything before it are closed.
  template <class F>
  nk::Result<void> claim(std::uint64_t p, std::uint64_t size, std::size_t align, const char* what, F&& inner) {
    if (p < low_ || p > high_ || size > high_ - p) {
      return nk::err("{} at [{}, {}) lies outside the open range [{}, {})", what, p, static_cast<u128>(p) + size, low_,
                     high_);
    }
    const std::uint8_t* at = base_ + p;
    if (reinterpret_cast<std::uintptr_t>(at) % align != 0) {
      return nk::err("{} at {} is not aligned to {} bytes", what, p, align);
    }
    const std::uint64_t saved = high_;
    high_ = p;
    nk::Result<void> r = inner(at);
    high_ = saved;
    if (!r.ok()) return r;
    low_ = p + size;
    return {};
  }

 private:
  const std::uint8_t* base_;
  std::uint64_t len_;
  std::uint64_t low_;
  std::uint64_t high_;
};

}  // namespace nk_archive
