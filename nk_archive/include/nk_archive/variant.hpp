// Archive of enumerations with fields: std::variant, and structs that wrap one.
// One part of the archive: callers include nk_archive/archive.hpp, which includes every part.
#pragma once

#include <nk_archive/declarations.hpp>
#include <nk_archive/record.hpp>
#include <nk_archive/validator.hpp>
#include <nk_archive/writer.hpp>
#include <nk_common/result.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace nk_archive {

// Enumerations with fields: tag byte, then the active variant's fields.

template <class Alt>
concept FlatVariant = requires { typename Alt::archive_variant_fields; };

// Layout of one variant behind its tag byte.
template <class Alt>
struct VariantArm;

// Lays out a variant whose fields are listed by itself. Its view and validation start at the tag
// byte's own address, so its field offsets count from the tag.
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
  // Writes only the fields' out-of-line children. The fields themselves are placed by resolve at
  // the same address as the tag.
  static bool serialize(Writer& w, const Alt& v) { return L::serialize(w, v); }
  static void resolve(const Alt& v, Cursor& c, std::uint8_t* out, std::uint64_t pos) { L::resolve(v, c, out, pos); }
  template <class S>
  static nk::Result<void> validate(Validator<S>& v, std::uint64_t p) {
    return L::validate(v, p);
  }
  static void decode(const std::uint8_t* p, Alt& out) { L::decode(p, out); }
  static view view_at(const std::uint8_t* p) { return view(p); }
};

// Any other alternative is stored as its own archive after the tag, at the first offset aligned
// for it: 1 for align 1, 4 for align 4, 16 for align 16.
template <class Alt>
  requires(!FlatVariant<Alt>)
struct VariantArm<Alt> {
  using A = Archive<Alt>;
  static constexpr std::size_t offset = align_up(1, A::align);
  static constexpr std::size_t align = A::align;
  // This arm ends after its archive, and the enumeration's size takes the largest end of all its
  // arms.
  static constexpr std::size_t end = offset + A::size;
  static constexpr bool no_children = A::no_children;
  using view = typename A::view;
  static bool serialize(Writer& w, const Alt& v) { return A::serialize(w, v); }
  static void resolve(const Alt& v, Cursor& c, std::uint8_t* out, std::uint64_t pos) {
    // Shifts the address and the archive position by the same offset, so the relative offsets
    // written inside stay correct.
    A::resolve(v, c, out + offset, pos + offset);
  }
  template <class S>
  static nk::Result<void> validate(Validator<S>& v, std::uint64_t p) {
    return A::validate(v, p + offset);
  }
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
    // Counts through the alternatives with a comma fold, and each match sets found to its index. A
    // missing type leaves sizeof...(Ts), and a type listed twice yields its last index. With int
    // and double, double gives 1.
    std::size_t i = 0, found = sizeof...(Ts);
    ((std::is_same_v<Alt, Ts> ? (found = i, ++i) : ++i), ...);
    return found;
  }
  template <class Alt>
  bool is() const noexcept {
    // True only when the stored tag equals this alternative's index.
    return tag() == index_of<Alt>();
  }
  // The variant's fields in place when it is the active one.
  template <class Alt>
  std::optional<typename VariantArm<Alt>::view> get_if() const {
    static_assert(index_of<Alt>() < sizeof...(Ts), "not a variant of this enumeration");
    if (!is<Alt>()) return std::nullopt;
    // Returns the active arm's view read in place at the tag's address.
    return VariantArm<Alt>::view_at(p_);
  }
  const std::uint8_t* data() const noexcept { return p_; }

 private:
  const std::uint8_t* p_;
};

template <class... Ts>
struct VariantArchive {
  using V = std::variant<Ts...>;
  // One byte holds tags 0 to 255, so at most 256 alternatives fit.
  static_assert(sizeof...(Ts) <= 256, "the tag is one byte");
  // Takes the strictest alignment among the arms, and never less than 1.
  static constexpr std::size_t align = std::max({std::size_t{1}, VariantArm<Ts>::align...});
  // Takes the largest end among the arms, rounded up to the alignment. For arms with align 4 and
  // end 8 and with align 1 and end 2, this gives align 4 and size 8.
  static constexpr std::size_t size = align_up(std::max({std::size_t{1}, VariantArm<Ts>::end...}), align);
  // Has no children only when no arm has any, which lets the enumeration report the same.
  static constexpr bool no_children = (true && ... && VariantArm<Ts>::no_children);
  static constexpr bool no_checks = false;
  static constexpr bool memcpy_ok = false;
  using view = VariantView<V>;

  static bool serialize(Writer& w, const V& v) {
    // Writes the children of the active alternative only, which are the ones its resolve will take
    // from the cursor.
    return std::visit([&]<class Alt>(const Alt& a) { return VariantArm<Alt>::serialize(w, a); }, v);
  }
  static void resolve(const V& v, Cursor& c, std::uint8_t* out, std::uint64_t pos) {
    // The tag is the index of the active alternative. The arm then writes its fields after the
    // tag.
    out[0] = static_cast<std::uint8_t>(v.index());
    std::visit([&]<class Alt>(const Alt& a) { VariantArm<Alt>::resolve(a, c, out, pos); }, v);
  }
  template <class S>
  static nk::Result<void> validate(Validator<S>& v, std::uint64_t p) {
    using Fn = nk::Result<void> (*)(Validator<S>&, std::uint64_t);
    // Holds one validation function per alternative, in declaration order, so the tag picks its
    // arm in one indexed call.
    static constexpr Fn table[] = {&VariantArm<Ts>::template validate<S>...};
    const std::uint8_t tag = v.u8(p);
    // Rejects a tag beyond the last alternative before it indexes the table.
    if (tag >= sizeof...(Ts)) {
      return nk::err("enumeration tag {} at {} is out of range (at most {})", tag, p, sizeof...(Ts) - 1);
    }
    return table[tag](v, p);
  }
  static void decode(const std::uint8_t* p, V& out) {
    using Fn = void (*)(const std::uint8_t*, V&);
    static constexpr Fn table[] = {
        +[](const std::uint8_t* q, V& o) { VariantArm<Ts>::decode(q, o.template emplace<Ts>()); }...};
    // Indexes the table with the stored tag without checking it, so the bytes must already have
    // passed validate.
    table[*p](p, out);
  }
  static view view_at(const std::uint8_t* p) { return view(p); }
};

// A std::variant uses VariantArchive's rules.
template <class... Ts>
struct Archive<std::variant<Ts...>> : VariantArchive<Ts...> {};

// A struct that wraps a variant (so it can carry the variants as nested types) is archived as
// that variant.
template <class T>
concept VariantWrapper = requires { T::archive_variant; };

// Archives the wrapped variant through its pointer to member, so the wrapper's bytes are those of
// the bare variant.
template <VariantWrapper T>
struct Archive<T> {
  // Only aggregates are checked for extra members. An aggregate with a second member fails to
  // compile.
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
  template <class S>
  static nk::Result<void> validate(Validator<S>& v, std::uint64_t p) {
    return VA::validate(v, p);
  }
  static void decode(const std::uint8_t* p, T& out) { VA::decode(p, out.*T::archive_variant); }
  static view view_at(const std::uint8_t* p) { return view(p); }
};

}  // namespace nk_archive
