// Archive of records described by `archive_fields`: layout, in-place view, and the compile-time
// check that the field list names every data member exactly once.
// One part of the archive: callers include nk_archive/archive.hpp, which includes every part.
#pragma once

#include <nk_archive/declarations.hpp>
#include <nk_archive/scalars.hpp>
#include <nk_archive/validator.hpp>
#include <nk_archive/writer.hpp>
#include <nk_common/result.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

namespace nk_archive {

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
  template <class S>
  static nk::Result<void> validate(Validator<S>& v, std::uint64_t p) {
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
  operator U() const noexcept;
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
  template <class S>
  static nk::Result<void> validate(Validator<S>& v, std::uint64_t p) {
    return L::validate(v, p);
  }
  static void decode(const std::uint8_t* p, T& out) { L::decode(p, out); }
  static view view_at(const std::uint8_t* p) { return view(p); }
};

}  // namespace nk_archive
