// The one message type between a ship and the coordinator: a header and one of 26 kinds, archived
// as a 144-byte root.
#pragma once

#include <nk_archive/archive.hpp>
#include <nk_common/result.hpp>
#include <nk_net/rules.hpp>
#include <nk_sea/net/net_array.hpp>
#include <nk_sea/net/qos.hpp>
#include <nk_sea/net/wind_at.hpp>
#include <nk_sea/sea.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace nk_sea::net {

struct Header {
  i128 value0 = 0;
  i128 value1 = 0;
  using archive_fields = nk_archive::Fields<&Header::value0, &Header::value1>;
  bool operator==(const Header&) const = default;

  // The header of a JoinRequest: (largest signed 128-bit value, 0).
  static Header join_request() noexcept {
    return Header{static_cast<i128>((static_cast<nk_archive::u128>(1) << 127) - 1), 0};
  }
};

struct PacketKind {
  template <std::size_t>
  struct Unit {
    using archive_variant_fields = nk_archive::Fields<>;
    bool operator==(const Unit&) const = default;
  };
  // A kind that carries one text.
  template <std::size_t>
  struct Text {
    std::string text;
    using archive_variant_fields = nk_archive::Fields<&Text::text>;
    bool operator==(const Text&) const = default;
  };
  template <class T>
  struct RawData {
    NetArray<T> array;
    using archive_variant_fields = nk_archive::Fields<&RawData::array>;
    bool operator==(const RawData&) const = default;
  };

  using Ack = Unit<0>;
  using Reserved1 = Unit<1>;
  using RequestVarSend = Text<2>;
  struct JoinRequest {
    ShipKind kind;  // name padded with '#' to 64 bytes
    bool rm_rules_on_disconnect = false;
    std::uint16_t domain_id = 0;
    Qos qos;
    std::uint64_t disconnect_timeout_ms = 0;
    using archive_variant_fields =
        nk_archive::Fields<&JoinRequest::kind, &JoinRequest::rm_rules_on_disconnect, &JoinRequest::domain_id,
                           &JoinRequest::qos, &JoinRequest::disconnect_timeout_ms>;
    bool operator==(const JoinRequest&) const = default;
  };
  struct Welcome {
    NetworkShipAddress address;
    bool wait_for_ready = false;  // wait for an Ack before registration completes
    using archive_variant_fields = nk_archive::Fields<&Welcome::address, &Welcome::wait_for_ready>;
    bool operator==(const Welcome&) const = default;
  };
  using CoordinatorAlive = Unit<5>;
  using Reserved6 = Unit<6>;
  struct RuleAppend {
    std::string name;
    std::vector<nk_net::VariableHuman> rules;
    using archive_variant_fields = nk_archive::Fields<&RuleAppend::name, &RuleAppend::rules>;
    bool operator==(const RuleAppend&) const = default;
  };
  using Reserved8 = Unit<8>;
  struct LockNext {
    bool value = false;
    using archive_variant_fields = nk_archive::Fields<&LockNext::value>;
    bool operator==(const LockNext&) const = default;
  };
  using Reserved10 = Unit<10>;
  using RawDataf64 = RawData<double>;
  using RawDataf32 = RawData<float>;
  using RawDatai32 = RawData<std::int32_t>;
  using RawDatau8 = RawData<std::uint8_t>;
  using VariableTaskRequest = Text<15>;  // the variable's name
  struct RatAction {
    std::string variable;
    Action action;
    bool locked = false;  // wait for an Ack after carrying out the action
    using archive_variant_fields = nk_archive::Fields<&RatAction::variable, &RatAction::action, &RatAction::locked>;
    bool operator==(const RatAction&) const = default;
  };
  struct Wind {
    std::vector<WindAt> items;
    using archive_variant_fields = nk_archive::Fields<&Wind::items>;
    bool operator==(const Wind&) const = default;
  };
  using WindDynamic = Text<18>;
  struct RegisterShipAtVar {
    std::string first;
    std::string second;
    RatPubRegisterKind register_kind = RatPubRegisterKind::Kind0;
    Qos qos;
    using archive_variant_fields = nk_archive::Fields<&RegisterShipAtVar::first, &RegisterShipAtVar::second,
                                                      &RegisterShipAtVar::register_kind, &RegisterShipAtVar::qos>;
    bool operator==(const RegisterShipAtVar&) const = default;
  };
  struct UnregisterShipAtVar {
    std::string first;
    std::string second;
    RatPubRegisterKind register_kind = RatPubRegisterKind::Kind0;
    using archive_variant_fields = nk_archive::Fields<&UnregisterShipAtVar::first, &UnregisterShipAtVar::second,
                                                      &UnregisterShipAtVar::register_kind>;
    bool operator==(const UnregisterShipAtVar&) const = default;
  };
  using RegistrationError = Text<21>;  // the error message
  using Reserved22 = Unit<22>;
  struct Torpedo {
    std::vector<std::string> ships;
    using archive_variant_fields = nk_archive::Fields<&Torpedo::ships>;
    bool operator==(const Torpedo&) const = default;
  };
  struct ClientsHash {
    nk_archive::TextSet first;
    nk_archive::TextSet second;
    using archive_variant_fields = nk_archive::Fields<&ClientsHash::first, &ClientsHash::second>;
    bool operator==(const ClientsHash&) const = default;
  };
  using PeerDead = Text<25>;  // the dead peer's name

  using Variant = std::variant<Ack, Reserved1, RequestVarSend, JoinRequest, Welcome, CoordinatorAlive, Reserved6,
                               RuleAppend, Reserved8, LockNext, Reserved10, RawDataf64, RawDataf32, RawDatai32,
                               RawDatau8, VariableTaskRequest, RatAction, Wind, WindDynamic, RegisterShipAtVar,
                               UnregisterShipAtVar, RegistrationError, Reserved22, Torpedo, ClientsHash, PeerDead>;
  static_assert(std::variant_size_v<Variant> == 26);

  Variant value;
  static constexpr auto archive_variant = &PacketKind::value;

  PacketKind() = default;
  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  PacketKind(V&& v) : value(std::forward<V>(v)) {}

  std::uint8_t tag() const noexcept { return static_cast<std::uint8_t>(value.index()); }
  template <class K>
  bool is() const noexcept {
    return std::holds_alternative<K>(value);
  }
  template <class K>
  const K* get_if() const noexcept {
    return std::get_if<K>(&value);
  }
  template <class K>
  K* get_if() noexcept {
    return std::get_if<K>(&value);
  }
  bool operator==(const PacketKind&) const = default;
};

struct Packet {
  Header header;
  PacketKind kind;
  using archive_fields = nk_archive::Fields<&Packet::header, &Packet::kind>;
  bool operator==(const Packet&) const = default;

  // A packet with header (0, 0), as every sender but the join request uses.
  static Packet of(PacketKind kind) { return Packet{Header{}, std::move(kind)}; }
};

inline constexpr std::size_t kPacketSize = nk_archive::Archive<Packet>::size;

// A validated packet read in place; kind views come from get<&Packet::kind>().get_if<K>().
using ArchivedPacket = nk_archive::View<Packet>;

// Archives a packet into a 16-byte-aligned buffer that ends with the 144-byte root. Fails only
// for a text of 2^30 bytes or more, a count beyond 32 bits or an offset beyond 32 bits.
nk::Result<nk_archive::AlignedBuffer> encode_packet(const Packet& packet);
// Validates a 16-byte-aligned buffer and decodes the packet it holds. Bytes received from the
// network go through net::align_bytes first.
nk::Result<Packet> decode_packet(std::span<const std::uint8_t> bytes);
// Validates a 16-byte-aligned buffer and returns its packet in place.
nk::Result<ArchivedPacket> access_packet(std::span<const std::uint8_t> bytes);

}  // namespace nk_sea::net
