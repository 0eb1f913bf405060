// Zero-copy archive: a writer that turns one value (the root) into a single 16-byte-aligned
// buffer, a validator that checks such a buffer once so it can be read in place, and a decoder
// back into owned values.
//
// Wire types describe themselves once and every operation is derived from that description:
//
//   struct Point { double x; double y;
//     using archive_fields = nk_archive::Fields<&Point::x, &Point::y>; };
//
// - records:      `using archive_fields = Fields<&T::a, &T::b, ...>` (archived in that order);
//                 `nk_archive::count<&T::n>` archives a std::size_t as an unsigned 32-bit count;
// - enumerations with fields: a wrapper struct holding a std::variant, declaring
//                 `static constexpr auto archive_variant = &T::value;`. A variant alternative that
//                 declares `using archive_variant_fields = Fields<...>` is laid out as the tag byte
//                 followed by those fields; any other alternative type is one unnamed field;
// - unit enumerations: `enum class E : std::uint8_t` plus `nk_archive::enum_max<E>`;
// - std::string (text), std::vector (list), std::optional, std::array, TextSet, and the scalars.
//
// Byte rules: little-endian; records place each field at its alignment; out-of-line objects (text
// bytes, list elements, set tables) are written before whatever refers to them and referenced by
// signed 32-bit offsets relative to the referring field; the root fills the end of the buffer.
#pragma once

#include <nk_archive/buffer.hpp>
#include <nk_common/result.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace nk_archive {

static_assert(std::endian::native == std::endian::little,
              "archived scalars are stored in host order; a big-endian host would need byte swaps");

using i128 = __int128;
using u128 = unsigned __int128;

// Texts of this many bytes or more cannot be written: the length word has 30 bits.
inline constexpr std::uint64_t kMaxTextLen = std::uint64_t{1} << 30;

using TextSet = std::set<std::string>;

constexpr std::size_t align_up(std::size_t v, std::size_t a) { return (v + a - 1) / a * a; }

// ----------------------------------------------------------------------------------------------
// Declarations used by wire types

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

// ----------------------------------------------------------------------------------------------
// Writer

class Writer;

// Positions of written children awaiting their parent. Most objects have a handful, so they
// live inline and a small write allocates nothing but its buffer.
class PositionStack {
 public:
  PositionStack() = default;
  PositionStack(const PositionStack&) = delete;
  PositionStack& operator=(const PositionStack&) = delete;
  PositionStack(PositionStack&& o) noexcept : heap_(std::move(o.heap_)), size_(o.size_) {
    std::memcpy(inline_, o.inline_, sizeof(inline_));
    o.size_ = 0;
  }
  std::size_t size() const noexcept { return size_; }
  std::uint64_t* data() noexcept { return heap_.empty() ? inline_ : heap_.data(); }
  void push_back(std::uint64_t v) {
    if (size_ < kInline && heap_.empty()) {
      inline_[size_++] = v;
      return;
    }
    if (heap_.empty()) heap_.assign(inline_, inline_ + size_);
    heap_.resize(size_);
    heap_.push_back(v);
    ++size_;
  }
  void resize(std::size_t n) noexcept { size_ = n; }  // only ever shrinks
  void clear() noexcept { size_ = 0; }

 private:
  static constexpr std::size_t kInline = 32;
  std::uint64_t inline_[kInline];
  std::vector<std::uint64_t> heap_;
  std::size_t size_ = 0;
};

// Walks the positions that an object's out-of-line children were written at, in the order the
// object's serialize step recorded them.
struct Cursor {
  const std::uint64_t* next;
  Writer* writer;
  std::uint64_t take() noexcept { return *next++; }
};

class Writer {
 public:
  // Writes `root` into this writer's buffer (replacing what it held; the storage is reused) and
  // returns the bytes, which stay valid until the next write.
  template <class T>
  nk::Result<std::span<const std::uint8_t>> write(const T& root);
  // Moves the last written buffer out.
  AlignedBuffer take() noexcept { return std::move(buf_); }

  // Building blocks for Archive<T>.
  std::uint64_t pos() const noexcept { return buf_.size(); }
  void pad_to(std::size_t align) {
    std::size_t n = (align - pos() % align) % align;
    if (n != 0) std::memset(buf_.grow_uninit(n), 0, n);
  }
  std::uint8_t* append_zero(std::size_t n) {
    std::uint8_t* p = buf_.grow_uninit(n);
    if (n != 0) std::memset(p, 0, n);
    return p;
  }
  void append(const void* src, std::size_t n) {
    std::uint8_t* p = buf_.grow_uninit(n);
    if (n != 0) std::memcpy(p, src, n);
  }
  void push(std::uint64_t position) { queue_.push_back(position); }
  std::size_t mark() const noexcept { return queue_.size(); }
  Cursor cursor(std::size_t mark) noexcept { return Cursor{queue_.data() + mark, this}; }
  void release(std::size_t mark) { queue_.resize(mark); }
  bool fail(nk::Error e) {
    if (!error_) error_ = std::move(e);
    return false;
  }

  // Writes a fixed-size object of archive A (its children first) and returns its position.
  template <class A, class T>
  bool write_object(const T& v, std::uint64_t& position);

 private:
  AlignedBuffer buf_;
  PositionStack queue_;
  std::optional<nk::Error> error_;
};

// Stores at `out` (whose archive position is `field_pos`) the offset to `target`.
inline void put_offset(Cursor& c, std::uint8_t* out, std::uint64_t field_pos, std::uint64_t target) {
  const std::int64_t d = static_cast<std::int64_t>(target) - static_cast<std::int64_t>(field_pos);
  if (d < INT32_MIN || d > INT32_MAX) {
    c.writer->fail(nk::err("relative offset {} does not fit in 32 bits", d));
    store<std::int32_t>(out, 0);
    return;
  }
  store<std::int32_t>(out, static_cast<std::int32_t>(d));
}

// ----------------------------------------------------------------------------------------------
// Validator

class Validator {
 public:
  Validator(const std::uint8_t* base, std::uint64_t len) noexcept
      : base_(base), len_(len), low_(0), high_(len) {}

  std::uint64_t pos_of(const std::uint8_t* p) const noexcept {
    return static_cast<std::uint64_t>(p - base_);
  }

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
  nk::Result<void> claim(std::uint64_t p, std::uint64_t size, std::size_t align, const char* what,
                         F&& inner) {
    if (p < low_ || p > high_ || size > high_ - p) {
      return nk::err("{} at [{}, {}) lies outside the open range [{}, {})", what, p,
                     static_cast<u128>(p) + size, low_, high_);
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

// ----------------------------------------------------------------------------------------------
// Scalars

template <class T>
concept Scalar = (std::is_arithmetic_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, long double>) ||
                 std::is_same_v<T, i128> || std::is_same_v<T, u128>;

// Common defaults: no out-of-line children, nothing to check.
struct Leaf {
  static constexpr bool no_children = true;
  static constexpr bool no_checks = true;
  static constexpr bool memcpy_ok = false;
};

template <Scalar T>
struct Archive<T> : Leaf {
  static constexpr std::size_t size = sizeof(T);
  static constexpr std::size_t align = sizeof(T);
  static constexpr bool memcpy_ok = true;
  using view = T;
  static bool serialize(Writer&, const T&) { return true; }
  static void resolve(const T& v, Cursor&, std::uint8_t* out, std::uint64_t) { store(out, v); }
  static nk::Result<void> validate(Validator&, const std::uint8_t*) { return {}; }
  static void decode(const std::uint8_t* p, T& out) { out = load<T>(p); }
  static view view_at(const std::uint8_t* p) { return load<T>(p); }
};

template <>
struct Archive<bool> : Leaf {
  static constexpr std::size_t size = 1;
  static constexpr std::size_t align = 1;
  static constexpr bool no_checks = false;
  using view = bool;
  static bool serialize(Writer&, bool) { return true; }
  static void resolve(bool v, Cursor&, std::uint8_t* out, std::uint64_t) { *out = v ? 1 : 0; }
  static nk::Result<void> validate(Validator& v, const std::uint8_t* p) {
    if (*p > 1) return nk::err("bool at {} holds {}", v.pos_of(p), *p);
    return {};
  }
  static void decode(const std::uint8_t* p, bool& out) { out = *p == 1; }
  static view view_at(const std::uint8_t* p) { return *p == 1; }
};

template <class E>
  requires std::is_enum_v<E>
struct Archive<E> : Leaf {
  static_assert(std::is_same_v<std::underlying_type_t<E>, std::uint8_t>, "unit enumerations are one byte");
  static constexpr std::size_t size = 1;
  static constexpr std::size_t align = 1;
  static constexpr bool no_checks = false;
  using view = E;
  static bool serialize(Writer&, E) { return true; }
  static void resolve(E v, Cursor&, std::uint8_t* out, std::uint64_t) { *out = static_cast<std::uint8_t>(v); }
  static nk::Result<void> validate(Validator& v, const std::uint8_t* p) {
    if (*p > enum_max<E>) {
      return nk::err("enumeration tag {} at {} is out of range (at most {})", *p, v.pos_of(p), enum_max<E>);
    }
    return {};
  }
  static void decode(const std::uint8_t* p, E& out) { out = static_cast<E>(*p); }
  static view view_at(const std::uint8_t* p) { return static_cast<E>(*p); }
};

// A machine-word count or dimension travelling as unsigned 32 bits; one that does not fit is an
// error rather than being cut.
struct CountArchive : Leaf {
  static constexpr std::size_t size = 4;
  static constexpr std::size_t align = 4;
  using view = std::size_t;
  static bool serialize(Writer& w, std::size_t v) {
    if (v > UINT32_MAX) return w.fail(nk::err("count {} does not fit its 32-bit wire field", v));
    return true;
  }
  static void resolve(std::size_t v, Cursor&, std::uint8_t* out, std::uint64_t) {
    store<std::uint32_t>(out, static_cast<std::uint32_t>(v));
  }
  static nk::Result<void> validate(Validator&, const std::uint8_t*) { return {}; }
  static void decode(const std::uint8_t* p, std::size_t& out) { out = load<std::uint32_t>(p); }
  static view view_at(const std::uint8_t* p) { return load<std::uint32_t>(p); }
};

// Fixed arrays of scalars: elements one after another, no length.
template <Scalar T, std::size_t N>
struct Archive<std::array<T, N>> : Leaf {
  static constexpr std::size_t size = sizeof(T) * N;
  static constexpr std::size_t align = sizeof(T);
  using view = std::array<T, N>;
  static bool serialize(Writer&, const std::array<T, N>&) { return true; }
  static void resolve(const std::array<T, N>& v, Cursor&, std::uint8_t* out, std::uint64_t) {
    std::memcpy(out, v.data(), size);
  }
  static nk::Result<void> validate(Validator&, const std::uint8_t*) { return {}; }
  static void decode(const std::uint8_t* p, std::array<T, N>& out) { std::memcpy(out.data(), p, size); }
  static view view_at(const std::uint8_t* p) {
    view v;
    std::memcpy(v.data(), p, size);
    return v;
  }
};

// ----------------------------------------------------------------------------------------------
// Texts: 8 bytes; up to 8 bytes inline (0xFF-filled), longer ones as a length word and offset.

namespace text {
inline bool is_out_of_line(const std::uint8_t* p) { return p[0] >= 0x80 && p[0] <= 0xBF; }
inline std::uint32_t length_word(std::uint64_t len) {
  return static_cast<std::uint32_t>(0x80 | (len & 0x3F) | ((len >> 6) << 8));
}
inline std::uint64_t length_of_word(std::uint32_t w) { return (w & 0x3F) | (std::uint64_t{w >> 8} << 6); }
inline std::size_t inline_length(const std::uint8_t* p) {
  const void* ff = std::memchr(p, 0xFF, 8);
  return ff == nullptr ? 8 : static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - p);
}
// For a validated text field.
inline std::string_view read(const std::uint8_t* p) {
  if (is_out_of_line(p)) {
    const std::uint64_t len = length_of_word(load<std::uint32_t>(p));
    const std::uint8_t* bytes = p + load<std::int32_t>(p + 4);
    return {reinterpret_cast<const char*>(bytes), len};
  }
  return {reinterpret_cast<const char*>(p), inline_length(p)};
}
}  // namespace text

template <>
struct Archive<std::string> {
  static constexpr std::size_t size = 8;
  static constexpr std::size_t align = 4;
  static constexpr bool no_children = false;
  static constexpr bool no_checks = false;
  static constexpr bool memcpy_ok = false;
  using view = std::string_view;

  static bool serialize(Writer& w, std::string_view s) {
    if (s.size() >= kMaxTextLen) {
      return w.fail(nk::err("text of {} bytes is too long to archive (limit {})", s.size(), kMaxTextLen - 1));
    }
    if (s.size() > 8) {
      w.push(w.pos());
      w.append(s.data(), s.size());
    }
    return true;
  }
  static void resolve(std::string_view s, Cursor& c, std::uint8_t* out, std::uint64_t pos) {
    if (s.size() <= 8) {
      std::memset(out, 0xFF, 8);
      if (!s.empty()) std::memcpy(out, s.data(), s.size());
      return;
    }
    store<std::uint32_t>(out, text::length_word(s.size()));
    put_offset(c, out + 4, pos, c.take());
  }
  static nk::Result<void> validate(Validator& v, const std::uint8_t* p) {
    if (!text::is_out_of_line(p)) {
      if (!is_utf8(p, text::inline_length(p))) return nk::err("text at {} is not valid UTF-8", v.pos_of(p));
      return {};
    }
    const std::uint64_t len = text::length_of_word(load<std::uint32_t>(p));
    if (len < 9) return nk::err("out-of-line text at {} has length {}, below 9", v.pos_of(p), len);
    NK_TRY(std::uint64_t at, v.target(p, p + 4));
    return v.claim(at, len, 1, "text", [&](const std::uint8_t* bytes) -> nk::Result<void> {
      if (!is_utf8(bytes, len)) return nk::err("text at {} is not valid UTF-8", at);
      return {};
    });
  }
  static void decode(const std::uint8_t* p, std::string& out) { out.assign(text::read(p)); }
  static view view_at(const std::uint8_t* p) { return text::read(p); }
};

// ----------------------------------------------------------------------------------------------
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
    iterator(const std::uint8_t* p) : p_(p) {}  // NOLINT(implicit)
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

  static bool serialize(Writer& w, const std::vector<E>& v) {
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
  static void resolve(const std::vector<E>& v, Cursor& c, std::uint8_t* out, std::uint64_t pos) {
    put_offset(c, out, pos, c.take());
    store<std::uint32_t>(out + 4, static_cast<std::uint32_t>(v.size()));
  }
  static nk::Result<void> validate(Validator& v, const std::uint8_t* p) {
    const std::uint64_t n = load<std::uint32_t>(p + 4);
    NK_TRY(std::uint64_t at, v.target(p, p));
    return v.claim(at, n * EA::size, EA::align, "list elements", [&](const std::uint8_t* first) -> nk::Result<void> {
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
    if constexpr (EA::memcpy_ok) {
      out.resize(n);
      if (n != 0) std::memcpy(out.data(), first, n * sizeof(E));
    } else {
      out.clear();
      out.resize(n);
      for (std::size_t i = 0; i < n; ++i) EA::decode(first + i * EA::size, out[i]);
    }
  }
  static view view_at(const std::uint8_t* p) {
    return view(p + load<std::int32_t>(p), load<std::uint32_t>(p + 4));
  }
};

// ----------------------------------------------------------------------------------------------
// Optionals: tag 0 absent, 1 present with the value at its alignment.

template <class T>
class OptionalView {
 public:
  using A = Archive<T>;
  static constexpr std::size_t value_offset = align_up(1, A::align);
  explicit OptionalView(const std::uint8_t* p) : p_(p) {}
  bool has_value() const noexcept { return *p_ == 1; }
  explicit operator bool() const noexcept { return has_value(); }
  typename A::view value() const { return A::view_at(p_ + value_offset); }
  const std::uint8_t* data() const noexcept { return p_; }

 private:
  const std::uint8_t* p_;
};

template <class T>
struct Archive<std::optional<T>> {
  using A = Archive<T>;
  static constexpr std::size_t value_offset = align_up(1, A::align);
  static constexpr std::size_t size = align_up(value_offset + A::size, A::align);
  static constexpr std::size_t align = A::align;
  static constexpr bool no_children = A::no_children;
  static constexpr bool no_checks = false;
  static constexpr bool memcpy_ok = false;
  using view = OptionalView<T>;

  static bool serialize(Writer& w, const std::optional<T>& v) { return !v || A::serialize(w, *v); }
  static void resolve(const std::optional<T>& v, Cursor& c, std::uint8_t* out, std::uint64_t pos) {
    *out = v ? 1 : 0;
    if (v) A::resolve(*v, c, out + value_offset, pos + value_offset);
  }
  static nk::Result<void> validate(Validator& v, const std::uint8_t* p) {
    if (*p > 1) return nk::err("optional tag {} at {} is neither 0 nor 1", *p, v.pos_of(p));
    if (*p == 1) return A::validate(v, p + value_offset);
    return {};
  }
  static void decode(const std::uint8_t* p, std::optional<T>& out) {
    if (*p == 1) {
      out.emplace();
      A::decode(p + value_offset, *out);
    } else {
      out.reset();
    }
  }
  static view view_at(const std::uint8_t* p) { return view(p); }
};

// ----------------------------------------------------------------------------------------------
// Records

template <class>
struct MemberPtr;
template <class C, class M>
struct MemberPtr<M C::*> {
  using owner = C;
  using type = M;
};

template <auto F, class D = std::remove_cv_t<decltype(F)>>
struct FieldOf {
  using owner = typename MemberPtr<D>::owner;
  using type = typename MemberPtr<D>::type;
  using arch = Archive<type>;
  static constexpr auto member = F;
  static const type& get(const owner& o) { return o.*F; }
  static type& get(owner& o) { return o.*F; }
  template <auto M>
  static constexpr bool is() {
    if constexpr (std::is_same_v<decltype(M), D>) return M == F;
    return false;
  }
};

template <auto F, auto M>
struct FieldOf<F, CountOf<M>> {
  using owner = typename MemberPtr<decltype(M)>::owner;
  using type = typename MemberPtr<decltype(M)>::type;
  static_assert(std::is_same_v<type, std::size_t>, "count fields are machine words");
  using arch = CountArchive;
  static constexpr auto member = M;
  static const type& get(const owner& o) { return o.*M; }
  static type& get(owner& o) { return o.*M; }
  template <auto X>
  static constexpr bool is() {
    if constexpr (std::is_same_v<decltype(X), decltype(M)>) return X == M;
    return false;
  }
};

// Field positions of a record whose first field may start after `Start` bytes (an enumeration
// variant's fields follow its tag byte).
template <class FL, std::size_t Start>
struct Layout;
template <auto... F, std::size_t Start>
struct Layout<Fields<F...>, Start> {
  static constexpr std::size_t count = sizeof...(F);
  using field_types = std::tuple<FieldOf<F>...>;
  template <std::size_t I>
  using field = std::tuple_element_t<I, field_types>;

  static constexpr std::size_t align = std::max({std::size_t{1}, FieldOf<F>::arch::align...});
  static constexpr std::array<std::size_t, count + 1> offsets = [] {
    std::array<std::size_t, count + 1> r{};
    std::size_t off = Start;
    std::size_t i = 0;
    ((off = align_up(off, FieldOf<F>::arch::align), r[i++] = off, off += FieldOf<F>::arch::size), ...);
    r[count] = off;  // end of the last field
    return r;
  }();
  static constexpr std::size_t end = offsets[count];
  static constexpr bool no_children = (true && ... && FieldOf<F>::arch::no_children);
  static constexpr bool no_checks = (true && ... && FieldOf<F>::arch::no_checks);

  template <auto M>
  static constexpr std::size_t index_of() {
    std::size_t found = count;
    std::size_t i = 0;
    ((FieldOf<F>::template is<M>() ? (found = i, ++i) : ++i), ...);
    return found;
  }
  template <auto M>
  static constexpr std::size_t offset_of() {
    static_assert(index_of<M>() < count, "not an archived field of this type");
    return offsets[index_of<M>()];
  }
  // No member is named twice (which would let the count check below pass with one left out).
  static constexpr bool distinct = [] {
    std::size_t i = 0;
    return (true && ... && (index_of<FieldOf<F>::member>() == i++));
  }();

  template <class T>
  static bool serialize(Writer& w, const T& v) {
    return (true && ... && FieldOf<F>::arch::serialize(w, FieldOf<F>::get(v)));
  }
  template <class T>
  static void resolve(const T& v, Cursor& c, std::uint8_t* out, std::uint64_t pos) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (field<I>::arch::resolve(field<I>::get(v), c, out + offsets[I], pos + offsets[I]), ...);
    }(std::make_index_sequence<count>{});
  }
  static nk::Result<void> validate(Validator& v, const std::uint8_t* p) {
    nk::Result<void> r;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)(true && ... && (r = field<I>::arch::validate(v, p + offsets[I])).ok());
    }(std::make_index_sequence<count>{});
    return r;
  }
  template <class T>
  static void decode(const std::uint8_t* p, T& out) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (field<I>::arch::decode(p + offsets[I], field<I>::get(out)), ...);
    }(std::make_index_sequence<count>{});
  }
};

// In-place view of a record (or of an enumeration variant's fields): `view.get<&T::field>()`.
template <class T, class L>
class RecordView {
 public:
  explicit RecordView(const std::uint8_t* p) : p_(p) {}
  template <auto M>
  auto get() const {
    constexpr std::size_t i = L::template index_of<M>();
    static_assert(i < L::count, "not an archived field of this type");
    return L::template field<i>::arch::view_at(p_ + L::offsets[i]);
  }
  const std::uint8_t* data() const noexcept { return p_; }
  T decode() const {
    T out{};
    L::decode(p_, out);
    return out;
  }

 private:
  const std::uint8_t* p_;
};

namespace detail {

// Converts to any member type; only ever used unevaluated, so it has no definition.
struct AnyMember {
  template <class U>
  operator U() const noexcept;  // NOLINT(google-explicit-constructor)
};

template <class T, std::size_t... I>
constexpr bool accepts_initializers(std::index_sequence<I...>) {
  return requires { T{(static_cast<void>(I), AnyMember{})...}; };
}

// Number of data members of the aggregate T: the most initialisers `T{...}` takes. Every wire
// member converts from AnyMember, so none is filled by brace elision.
template <class T, std::size_t N = 0>
constexpr std::size_t member_count() {
  if constexpr (N < 256 && accepts_initializers<T>(std::make_index_sequence<N + 1>{})) {
    return member_count<T, N + 1>();
  } else {
    return N;
  }
}

// Checked when a record's layout is first used: a member its field list leaves out would be
// written as nothing and decoded as zero, without any other sign.
template <class T, class L>
constexpr bool archives_every_member() {
  static_assert(std::is_aggregate_v<T>, "an archived record must be an aggregate, so that its members can be counted");
  static_assert(L::distinct, "archive_fields names a member twice");
  static_assert(member_count<T>() == L::count,
                "archive_fields must name every data member of the record: a member left out would travel as zero");
  return true;
}

}  // namespace detail

template <class T>
concept Record = requires { typename T::archive_fields; };

template <Record T>
struct Archive<T> {
  using L = Layout<typename T::archive_fields, 0>;
  static_assert(detail::archives_every_member<T, L>());
  static constexpr std::size_t align = L::align;
  static constexpr std::size_t size = align_up(L::end, L::align);
  static constexpr bool no_children = L::no_children;
  static constexpr bool no_checks = L::no_checks;
  static constexpr bool memcpy_ok = false;
  using view = RecordView<T, L>;
  template <auto M>
  static constexpr std::size_t offset_of = L::template offset_of<M>();

  static bool serialize(Writer& w, const T& v) { return L::serialize(w, v); }
  static void resolve(const T& v, Cursor& c, std::uint8_t* out, std::uint64_t pos) { L::resolve(v, c, out, pos); }
  static nk::Result<void> validate(Validator& v, const std::uint8_t* p) { return L::validate(v, p); }
  static void decode(const std::uint8_t* p, T& out) { L::decode(p, out); }
  static view view_at(const std::uint8_t* p) { return view(p); }
};

// ----------------------------------------------------------------------------------------------
// Enumerations with fields: tag byte, then the active variant's fields.

template <class Alt>
concept FlatVariant = requires { typename Alt::archive_variant_fields; };

// Layout of one variant behind its tag byte.
template <class Alt>
struct VariantArm;

template <FlatVariant Alt>
struct VariantArm<Alt> {
  using L = Layout<typename Alt::archive_variant_fields, 1>;
  static_assert(detail::archives_every_member<Alt, L>());
  static constexpr std::size_t align = L::align;
  static constexpr std::size_t end = L::end;
  static constexpr bool no_children = L::no_children;
  using view = RecordView<Alt, L>;
  template <auto M>
  static constexpr std::size_t offset_of = L::template offset_of<M>();
  static bool serialize(Writer& w, const Alt& v) { return L::serialize(w, v); }
  static void resolve(const Alt& v, Cursor& c, std::uint8_t* out, std::uint64_t pos) { L::resolve(v, c, out, pos); }
  static nk::Result<void> validate(Validator& v, const std::uint8_t* p) { return L::validate(v, p); }
  static void decode(const std::uint8_t* p, Alt& out) { L::decode(p, out); }
  static view view_at(const std::uint8_t* p) { return view(p); }
};

template <class Alt>
  requires(!FlatVariant<Alt>)
struct VariantArm<Alt> {
  using A = Archive<Alt>;
  static constexpr std::size_t offset = align_up(1, A::align);
  static constexpr std::size_t align = A::align;
  static constexpr std::size_t end = offset + A::size;
  static constexpr bool no_children = A::no_children;
  using view = typename A::view;
  static bool serialize(Writer& w, const Alt& v) { return A::serialize(w, v); }
  static void resolve(const Alt& v, Cursor& c, std::uint8_t* out, std::uint64_t pos) {
    A::resolve(v, c, out + offset, pos + offset);
  }
  static nk::Result<void> validate(Validator& v, const std::uint8_t* p) { return A::validate(v, p + offset); }
  static void decode(const std::uint8_t* p, Alt& out) { A::decode(p + offset, out); }
  static view view_at(const std::uint8_t* p) { return A::view_at(p + offset); }
};

template <class V>
class VariantView;

template <class... Ts>
class VariantView<std::variant<Ts...>> {
 public:
  explicit VariantView(const std::uint8_t* p) : p_(p) {}
  std::uint8_t tag() const noexcept { return *p_; }
  template <class Alt>
  static constexpr std::size_t index_of() {
    std::size_t i = 0, found = sizeof...(Ts);
    ((std::is_same_v<Alt, Ts> ? (found = i, ++i) : ++i), ...);
    return found;
  }
  template <class Alt>
  bool is() const noexcept {
    return tag() == index_of<Alt>();
  }
  // The variant's fields in place when it is the active one.
  template <class Alt>
  std::optional<typename VariantArm<Alt>::view> get_if() const {
    static_assert(index_of<Alt>() < sizeof...(Ts), "not a variant of this enumeration");
    if (!is<Alt>()) return std::nullopt;
    return VariantArm<Alt>::view_at(p_);
  }
  const std::uint8_t* data() const noexcept { return p_; }

 private:
  const std::uint8_t* p_;
};

template <class... Ts>
struct VariantArchive {
  using V = std::variant<Ts...>;
  static_assert(sizeof...(Ts) <= 256, "the tag is one byte");
  static constexpr std::size_t align = std::max({std::size_t{1}, VariantArm<Ts>::align...});
  static constexpr std::size_t size = align_up(std::max({std::size_t{1}, VariantArm<Ts>::end...}), align);
  static constexpr bool no_children = (true && ... && VariantArm<Ts>::no_children);
  static constexpr bool no_checks = false;
  static constexpr bool memcpy_ok = false;
  using view = VariantView<V>;

  static bool serialize(Writer& w, const V& v) {
    return std::visit([&]<class Alt>(const Alt& a) { return VariantArm<Alt>::serialize(w, a); }, v);
  }
  static void resolve(const V& v, Cursor& c, std::uint8_t* out, std::uint64_t pos) {
    out[0] = static_cast<std::uint8_t>(v.index());
    std::visit([&]<class Alt>(const Alt& a) { VariantArm<Alt>::resolve(a, c, out, pos); }, v);
  }
  static nk::Result<void> validate(Validator& v, const std::uint8_t* p) {
    using Fn = nk::Result<void> (*)(Validator&, const std::uint8_t*);
    static constexpr Fn table[] = {&VariantArm<Ts>::validate...};
    if (*p >= sizeof...(Ts)) {
      return nk::err("enumeration tag {} at {} is out of range (at most {})", *p, v.pos_of(p), sizeof...(Ts) - 1);
    }
    return table[*p](v, p);
  }
  static void decode(const std::uint8_t* p, V& out) {
    using Fn = void (*)(const std::uint8_t*, V&);
    static constexpr Fn table[] = {+[](const std::uint8_t* q, V& o) {
      VariantArm<Ts>::decode(q, o.template emplace<Ts>());
    }...};
    table[*p](p, out);
  }
  static view view_at(const std::uint8_t* p) { return view(p); }
};

template <class... Ts>
struct Archive<std::variant<Ts...>> : VariantArchive<Ts...> {};

// A struct that wraps a variant (so it can carry the variants as nested types) is archived as
// that variant.
template <class T>
concept VariantWrapper = requires { T::archive_variant; };

template <VariantWrapper T>
struct Archive<T> {
  static_assert(!std::is_aggregate_v<T> || detail::member_count<T>() == 1,
                "a variant wrapper holds nothing but its variant: another member would not travel");
  using V = std::remove_cvref_t<decltype(std::declval<T&>().*T::archive_variant)>;
  using VA = Archive<V>;
  static constexpr std::size_t size = VA::size;
  static constexpr std::size_t align = VA::align;
  static constexpr bool no_children = VA::no_children;
  static constexpr bool no_checks = false;
  static constexpr bool memcpy_ok = false;
  using view = typename VA::view;
  static bool serialize(Writer& w, const T& v) { return VA::serialize(w, v.*T::archive_variant); }
  static void resolve(const T& v, Cursor& c, std::uint8_t* out, std::uint64_t pos) {
    VA::resolve(v.*T::archive_variant, c, out, pos);
  }
  static nk::Result<void> validate(Validator& v, const std::uint8_t* p) { return VA::validate(v, p); }
  static void decode(const std::uint8_t* p, T& out) { VA::decode(p, out.*T::archive_variant); }
  static view view_at(const std::uint8_t* p) { return view(p); }
};

// ----------------------------------------------------------------------------------------------
// Sets of texts: 12 bytes (offset to the control bytes, member count, bucket count). The table is
// the buckets (archived texts, bucket i at 8 * (i + 1) bytes before the control bytes) followed by
// the control bytes. Members are enumerated through the control bytes, never looked up.

namespace set {
inline std::uint64_t capacity_for(std::uint64_t n) { return std::max(n + 1, n * 8 / 7); }
inline std::uint64_t control_bytes(std::uint64_t capacity) { return align_up(capacity, 16) + 15; }
}  // namespace set

class SetView {
 public:
  SetView(const std::uint8_t* control, std::uint32_t count, std::uint32_t capacity)
      : control_(control), count_(count), capacity_(capacity) {}
  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  // Members in bucket order.
  std::vector<std::string_view> members() const {
    std::vector<std::string_view> out;
    out.reserve(count_);
    for (std::uint64_t i = 0; i < capacity_ && count_ != 0; ++i) {
      if ((control_[i] & 0x80) == 0) out.push_back(text::read(control_ - 8 * (i + 1)));
    }
    return out;
  }

 private:
  const std::uint8_t* control_;
  std::uint32_t count_;
  std::uint32_t capacity_;
};

template <>
struct Archive<TextSet> {
  static constexpr std::size_t size = 12;
  static constexpr std::size_t align = 4;
  static constexpr bool no_children = false;
  static constexpr bool no_checks = false;
  static constexpr bool memcpy_ok = false;
  using view = SetView;
  using TA = Archive<std::string>;

  static bool serialize(Writer& w, const TextSet& s) {
    if (s.empty()) return true;
    if (s.size() > UINT32_MAX / 2) {
      return w.fail(nk::err("set of {} members does not fit its 32-bit capacity", s.size()));
    }
    const std::uint64_t cap = set::capacity_for(s.size());
    const std::uint64_t nctl = set::control_bytes(cap);
    std::vector<const std::string*> bucket(cap, nullptr);
    std::vector<std::uint8_t> control(nctl, 0xFF);
    for (const std::string& m : s) {
      const std::uint64_t h = text_hash(m);
      std::uint64_t i = h % cap;
      while (bucket[i] != nullptr) i = (i + 1) % cap;
      bucket[i] = &m;
      control[i] = static_cast<std::uint8_t>(h >> 57);
    }
    for (std::uint64_t i = 0; i < cap && i < nctl - cap; ++i) {
      if (bucket[i] != nullptr) control[cap + i] = control[i];
    }
    const std::size_t mark = w.mark();
    for (std::uint64_t i = 0; i < cap; ++i) {
      if (bucket[i] != nullptr && !TA::serialize(w, *bucket[i])) return false;
    }
    w.pad_to(4);
    const std::uint64_t table = w.pos();
    std::uint8_t* out = w.append_zero(cap * 8);
    Cursor c = w.cursor(mark);
    for (std::uint64_t i = 0; i < cap; ++i) {
      const std::uint64_t at = 8 * (cap - 1 - i);
      if (bucket[i] != nullptr) TA::resolve(*bucket[i], c, out + at, table + at);
    }
    w.append(control.data(), control.size());
    w.release(mark);
    w.push(table + cap * 8);
    return true;
  }
  static void resolve(const TextSet& s, Cursor& c, std::uint8_t* out, std::uint64_t pos) {
    if (s.empty()) {
      store<std::int32_t>(out, 1);
      store<std::uint32_t>(out + 4, 0);
      store<std::uint32_t>(out + 8, 0);
      return;
    }
    put_offset(c, out, pos, c.take());
    store<std::uint32_t>(out + 4, static_cast<std::uint32_t>(s.size()));
    store<std::uint32_t>(out + 8, static_cast<std::uint32_t>(set::capacity_for(s.size())));
  }
  static nk::Result<void> validate(Validator& v, const std::uint8_t* p) {
    const std::uint64_t n = load<std::uint32_t>(p + 4);
    const std::uint64_t cap = load<std::uint32_t>(p + 8);
    if (n == 0 && cap == 0) return {};  // the empty set has no table
    const std::uint64_t nctl = set::control_bytes(cap);
    NK_TRY(std::uint64_t control, v.target(p, p));
    if (control < cap * 8) return nk::err("set table at {} starts before the buffer", v.pos_of(p));
    const std::uint64_t table = control - cap * 8;
    return v.claim(table, cap * 8 + nctl, 4, "set table", [&](const std::uint8_t* t) -> nk::Result<void> {
      const std::uint8_t* ctl = t + cap * 8;
      std::uint64_t used = 0;
      for (std::uint64_t i = 0; i < cap; ++i) {
        if ((ctl[i] & 0x80) != 0) continue;
        ++used;
        if (i < nctl - cap && ctl[cap + i] != ctl[i]) {
          return nk::err("set control byte {} does not repeat control byte {}", cap + i, i);
        }
        NK_TRY_VOID(TA::validate(v, ctl - 8 * (i + 1)));
      }
      if (used != n) return nk::err("set holds {} used buckets but claims {} members", used, n);
      return {};
    });
  }
  static void decode(const std::uint8_t* p, TextSet& out) {
    out.clear();
    for (std::string_view m : view_at(p).members()) out.emplace(m);
  }
  static view view_at(const std::uint8_t* p) {
    const std::uint32_t n = load<std::uint32_t>(p + 4);
    const std::uint32_t cap = load<std::uint32_t>(p + 8);
    if (n == 0 && cap == 0) return view(nullptr, 0, 0);
    return view(p + load<std::int32_t>(p), n, cap);
  }
};

// ----------------------------------------------------------------------------------------------
// Roots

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
nk::Result<std::span<const std::uint8_t>> Writer::write(const T& root) {
  buf_.clear();
  queue_.clear();
  error_.reset();
  std::uint64_t position = 0;
  if (!write_object<Archive<T>>(root, position)) {
    nk::Error e = std::move(*error_);
    error_.reset();
    buf_.clear();
    return e;
  }
  return std::as_const(buf_).bytes();
}

// Archives `root` into a fresh buffer.
template <class T>
nk::Result<AlignedBuffer> to_bytes(const T& root) {
  Writer w;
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
