// A ship's quality of service: how it is sent to and whether it is watched.
#pragma once

#include <nk_archive/archive.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace nk_sea::net {

enum class Reliability : std::uint8_t { Reliable = 0, TryReliable = 1, BestEffort = 2 };
enum class Durability : std::uint8_t { Volatile = 0, TransientLocal = 1 };

struct Qos {
  Reliability reliability = Reliability::Reliable;
  Durability durability = Durability::Volatile;
  using archive_fields = nk_archive::Fields<&Qos::reliability, &Qos::durability>;
  bool operator==(const Qos&) const = default;

  // Peers of a reliable ship are monitored, it fires torpedoes and its rules go when it leaves:
  // one rule under three names.
  constexpr bool is_monitored() const noexcept { return reliability == Reliability::Reliable; }
  constexpr bool fires_torpedo() const noexcept { return is_monitored(); }
  constexpr bool removes_rules_on_exit() const noexcept { return is_monitored(); }
  // Sends to a reliable ship run inline in the caller's exchange, others from a send task.
  constexpr bool dispatch_is_async() const noexcept { return reliability != Reliability::Reliable; }
  constexpr bool expects_reliable_delivery() const noexcept { return reliability != Reliability::BestEffort; }
};

// Carried in register packets; the system gives its values no meaning.
enum class RatPubRegisterKind : std::uint8_t { Kind0 = 0, Kind1 = 1, Kind2 = 2 };

std::string_view to_string(Reliability r) noexcept;
std::string_view to_string(Durability d) noexcept;

}  // namespace nk_sea::net

template <>
inline constexpr std::uint8_t nk_archive::enum_max<nk_sea::net::Reliability> = 2;
template <>
inline constexpr std::uint8_t nk_archive::enum_max<nk_sea::net::Durability> = 1;
template <>
inline constexpr std::uint8_t nk_archive::enum_max<nk_sea::net::RatPubRegisterKind> = 2;

template <>
struct fmt::formatter<nk_sea::net::Reliability> : fmt::formatter<std::string_view> {
  auto format(nk_sea::net::Reliability r, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(nk_sea::net::to_string(r), ctx);
  }
};
template <>
struct fmt::formatter<nk_sea::net::Durability> : fmt::formatter<std::string_view> {
  auto format(nk_sea::net::Durability d, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(nk_sea::net::to_string(d), ctx);
  }
};
// Qos { reliability: Reliable, durability: Volatile }
template <>
struct fmt::formatter<nk_sea::net::Qos> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  auto format(const nk_sea::net::Qos& q, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "Qos {{ reliability: {}, durability: {} }}", q.reliability, q.durability);
  }
};
