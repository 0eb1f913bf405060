// Archive of lists (std::vector, and std::span for writing only) and their in-place view.
// One part of the archive: callers include nk_archive/archive.hpp, which includes every part.
#pragma once

#include <nk_archive/declarations.hpp>
#include <nk_archive/validator.hpp>
#include <nk_archive/writer.hpp>
#include <nk_common/result.hpp>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace nk_archive {

// Lists: 8 bytes (offset to the first element, element count); elements contiguous and aligned.

template <class E>
class ListView {
 public:
  using A = Archive<E>;
  ListView() = default;
  ListView(const std::uint8_t* first, std::size_t n) : first_(first), n_(n) {}
  std::size_t size() const noexcept { return n_; }
  bool empty() const noexcept { return n_ == 0; }
  typename A::view operator[](std::size_t i) const { return A::view_at(first_ + i * A::size); }
  const std::uint8_t* data() const noexcept { return first_; }
  // Scalar elements can be read as a span in place (validation checked their alignment).
  std::span<const E> span() const noexcept
    requires(A::memcpy_ok)
  {
    return {reinterpret_cast<const E*>(first_), n_};
  }

  class iterator {
   public:
    using difference_type = std::ptrdiff_t;
    using value_type = typename A::view;
    iterator() = default;
    iterator(const std::uint8_t* p) : p_(p) {}
    value_type operator*() const { return A::view_at(p_); }
    iterator& operator++() {
      p_ += A::size;
      return *this;
    }
    iterator operator++(int) {
      iterator t = *this;
      ++*this;
      return t;
    }
    bool operator==(const iterator&) const = default;

   private:
    const std::uint8_t* p_ = nullptr;
  };
  iterator begin() const { return iterator(first_); }
  iterator end() const { return iterator(first_ + n_ * A::size); }

 private:
  const std::uint8_t* first_ = nullptr;
  std::size_t n_ = 0;
};

template <class E>
struct Archive<std::vector<E>> {
  using EA = Archive<E>;
  static constexpr std::size_t size = 8;
  static constexpr std::size_t align = 4;
  static constexpr bool no_children = false;
  static constexpr bool no_checks = false;
  static constexpr bool memcpy_ok = false;
  using view = ListView<E>;

  // Any contiguous run of E: a vector, or a span over elements the caller owns.
  template <class V>
  static bool serialize(Writer& w, const V& v) {
    if (v.size() > UINT32_MAX) {
      return w.fail(nk::err("list of {} elements does not fit its 32-bit count", v.size()));
    }
    const std::size_t mark = w.mark();
    if constexpr (!EA::no_children) {
      for (const E& e : v) {
        if (!EA::serialize(w, e)) return false;
      }
    }
    w.pad_to(EA::align);
    const std::uint64_t first = w.pos();
    if constexpr (EA::memcpy_ok) {
      w.append(v.data(), v.size() * sizeof(E));
    } else {
      std::uint8_t* out = w.append_zero(v.size() * EA::size);
      Cursor c = w.cursor(mark);
      for (std::size_t i = 0; i < v.size(); ++i) {
        EA::resolve(v[i], c, out + i * EA::size, first + i * EA::size);
      }
    }
    w.release(mark);
    w.push(first);
    return true;
  }
  template <class V>
  static void resolve(const V& v, Cursor& c, std::uint8_t* out, std::uint64_t pos) {
    put_offset(c, out, pos, c.take());
    store<std::uint32_t>(out + 4, static_cast<std::uint32_t>(v.size()));
  }
  // Elements with nothing to check (scalars) are not read at all: claiming their bytes suffices.
  template <class S>
  static nk::Result<void> validate(Validator<S>& v, std::uint64_t p) {
    const std::uint64_t n = v.u32(p + 4);
    NK_TRY(std::uint64_t at, v.target(p, p));
    return v.claim(at, n * EA::size, EA::align, "list elements", [&](std::uint64_t first) -> nk::Result<void> {
      if constexpr (!EA::no_checks) {
        for (std::uint64_t i = 0; i < n; ++i) {
          NK_TRY_VOID(EA::validate(v, first + i * EA::size));
        }
      }
      return {};
    });
  }
  static void decode(const std::uint8_t* p, std::vector<E>& out) {
    const std::size_t n = load<std::uint32_t>(p + 4);
    const std::uint8_t* first = p + load<std::int32_t>(p);
    if constexpr (EA::memcpy_ok && sizeof(E) == 1) {
      // Byte arrays (point clouds) run to megabytes: one copy, without zero-filling them first.
      const auto* bytes = reinterpret_cast<const E*>(first);
      out.assign(bytes, bytes + n);
    } else if constexpr (EA::memcpy_ok) {
      out.resize(n);
      if (n != 0) std::memcpy(out.data(), first, n * sizeof(E));
    } else {
      out.clear();
      out.resize(n);
      for (std::size_t i = 0; i < n; ++i) EA::decode(first + i * EA::size, out[i]);
    }
  }
  static view view_at(const std::uint8_t* p) { return view(p + load<std::int32_t>(p), load<std::uint32_t>(p + 4)); }
};

// A span archives exactly as a vector of the same elements, so a record can be written from
// memory it does not own without first copying it into a vector. It is never read back as a span.
template <class E>
struct Archive<std::span<const E>> : Archive<std::vector<E>> {};

}  // namespace nk_archive
