// Wire types of the root module: who a ship is, where to reach it, what it does with a variable,
// and the element type of a variable.
#pragma once

#include <nk_archive/archive.hpp>
#include <nk_sea/net/qos.hpp>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nk_sea {

using i128 = nk_archive::i128;

// The kind and name of a ship; archived as a one-byte tag and the name.
struct ShipKind {
  enum class Variant : std::uint8_t { Rat = 0, Wind = 1 };
  Variant variant = Variant::Rat;
  std::string name;
  using archive_fields = nk_archive::Fields<&ShipKind::variant, &ShipKind::name>;

  static ShipKind Rat(std::string name) { return ShipKind{Variant::Rat, std::move(name)}; }
  static ShipKind Wind(std::string name) { return ShipKind{Variant::Wind, std::move(name)}; }
  bool is_rat() const noexcept { return variant == Variant::Rat; }
  bool is_wind() const noexcept { return variant == Variant::Wind; }
  bool operator==(const ShipKind&) const = default;
};

// A ship's address as the coordinator hands it out. Only `kind` and `node_mode` are read here;
// the rest travels unchanged.
struct NetworkShipAddress {
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t port = 0;
  i128 ship = 0;
  ShipKind kind;
  net::Qos node_mode;
  using archive_fields =
      nk_archive::Fields<&NetworkShipAddress::ip, &NetworkShipAddress::port, &NetworkShipAddress::ship,
                         &NetworkShipAddress::kind, &NetworkShipAddress::node_mode>;
  bool operator==(const NetworkShipAddress&) const = default;
};

// What a ship does with one variable in one exchange.
struct Action {
  // Nothing to exchange.
  struct Sail {
    using archive_variant_fields = nk_archive::Fields<>;
    bool operator==(const Sail&) const = default;
  };
  // Send the variable to every target under data id `id`.
  struct Shoot {
    std::vector<NetworkShipAddress> targets;
    std::uint32_t id = 0;
    using archive_variant_fields = nk_archive::Fields<&Shoot::targets, &Shoot::id>;
    bool operator==(const Shoot&) const = default;
  };
  // Wait for data stored under `id`.
  struct Catch {
    NetworkShipAddress source;
    std::uint32_t id = 0;
    using archive_variant_fields = nk_archive::Fields<&Catch::source, &Catch::id>;
    bool operator==(const Catch&) const = default;
  };

  std::variant<Sail, Shoot, Catch> value;
  static constexpr auto archive_variant = &Action::value;

  Action() = default;
  template <class V>
    requires std::is_constructible_v<decltype(value), V&&>
  Action(V&& v) : value(std::forward<V>(v)) {}
  template <class A>
  const A* get_if() const noexcept {
    return std::get_if<A>(&value);
  }
  template <class A>
  bool is() const noexcept {
    return std::holds_alternative<A>(value);
  }
  bool operator==(const Action&) const = default;
};

// Element type code of a data payload.
enum class VariableType : std::uint8_t { Untyped = 0, U8 = 1, I32 = 2, F32 = 3, F64 = 4 };

// Codes 5 and above read as untyped.
constexpr VariableType variable_type_from(std::uint8_t code) noexcept {
  return code <= 4 ? static_cast<VariableType>(code) : VariableType::Untyped;
}

template <class T>
inline constexpr VariableType variable_type_of = VariableType::Untyped;
template <>
inline constexpr VariableType variable_type_of<std::uint8_t> = VariableType::U8;
template <>
inline constexpr VariableType variable_type_of<std::int32_t> = VariableType::I32;
template <>
inline constexpr VariableType variable_type_of<float> = VariableType::F32;
template <>
inline constexpr VariableType variable_type_of<double> = VariableType::F64;

// Wire types that nothing here builds, sends or reads; they only keep their layout.
struct TimeMsg {
  std::int32_t sec = 0;
  std::uint32_t nanosec = 0;
  using archive_fields = nk_archive::Fields<&TimeMsg::sec, &TimeMsg::nanosec>;
  bool operator==(const TimeMsg&) const = default;
};
struct Header {
  std::uint32_t seq = 0;
  TimeMsg stamp;
  std::string frame_id;
  using archive_fields = nk_archive::Fields<&Header::seq, &Header::stamp, &Header::frame_id>;
  bool operator==(const Header&) const = default;
};

// A name as a quoted text: "a\"b", with control characters escaped.
std::string quoted(std::string_view name);

}  // namespace nk_sea

template <>
inline constexpr std::uint8_t nk_archive::enum_max<nk_sea::ShipKind::Variant> = 1;

// Wind("turbine_ros1")
template <>
struct fmt::formatter<nk_sea::ShipKind> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  auto format(const nk_sea::ShipKind& k, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}({})", k.is_rat() ? "Rat" : "Wind", nk_sea::quoted(k.name));
  }
};

// NetworkShipAddress { ip: [10, 0, 0, 2], port: 80, ship: 5, kind: Wind("x"), node_mode: Qos { .. } }
// A list of addresses formats as [a, b] through fmt/ranges.h.
template <>
struct fmt::formatter<nk_sea::NetworkShipAddress> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  auto format(const nk_sea::NetworkShipAddress& a, format_context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "NetworkShipAddress {{ ip: [{}, {}, {}, {}], port: {}, ship: {}, kind: {}, node_mode: {} }}",
                          a.ip[0], a.ip[1], a.ip[2], a.ip[3], a.port, a.ship, a.kind, a.node_mode);
  }
};
