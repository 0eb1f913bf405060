// Archive of nk::SharedBytes: laid out exactly as a list of bytes (std::vector<std::uint8_t>). A
// decode inside a BorrowScope reads a large byte list without copying it: the decoded value
// shares the scope's buffer, which its owner keeps alive.
// One part of the archive: callers include nk_archive/archive.hpp, which includes every part.
#pragma once

#include <nk_archive/list.hpp>
#include <nk_common/shared_bytes.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace nk_archive {

// While one lives on a thread, decodes on that thread whose bytes lie inside `bytes` borrow byte
// lists of at least kBorrowMin bytes from it instead of copying them. Scopes nest; the innermost
// holds. `bytes` must stay unchanged while `owner` lives.
class BorrowScope {
 public:
  static constexpr std::size_t kBorrowMin = 4096;  // below this a copy costs less than sharing
  BorrowScope(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes)
      : owner_(std::move(owner)), bytes_(bytes), outer_(current_) {
    current_ = this;
  }
  BorrowScope(const BorrowScope&) = delete;
  BorrowScope& operator=(const BorrowScope&) = delete;
  ~BorrowScope() { current_ = outer_; }

  // The scope that holds [p, p + n), if any.
  static const BorrowScope* holding(const std::uint8_t* p, std::size_t n) noexcept {
    const BorrowScope* s = current_;
    if (s == nullptr || n < kBorrowMin) return nullptr;
    const auto* first = s->bytes_.data();
    if (p < first || p > first + s->bytes_.size() || n > static_cast<std::size_t>(first + s->bytes_.size() - p))
      return nullptr;
    return s;
  }
  const std::shared_ptr<const void>& owner() const noexcept { return owner_; }

 private:
  std::shared_ptr<const void> owner_;
  std::span<const std::uint8_t> bytes_;
  BorrowScope* outer_;
  static inline thread_local BorrowScope* current_ = nullptr;
};

template <>
struct Archive<nk::SharedBytes> : Archive<std::vector<std::uint8_t>> {
  static void decode(const std::uint8_t* p, nk::SharedBytes& out) {
    const std::size_t n = load<std::uint32_t>(p + 4);
    const std::uint8_t* first = p + load<std::int32_t>(p);
    if (const BorrowScope* scope = BorrowScope::holding(first, n)) {
      out = nk::SharedBytes::borrowed(scope->owner(), {first, n});
    } else {
      out.assign(first, first + n);
    }
  }
};

}  // namespace nk_archive
