#include <nk_sea/net/packet.hpp>

namespace nk_sea::net {

using nk_archive::Archive;

static_assert(Archive<Packet>::size == 144 && Archive<Packet>::align == 16);
static_assert(Archive<Header>::size == 32 && Archive<PacketKind>::size == 112 && Archive<PacketKind>::align == 16);
static_assert(Archive<Packet>::offset_of<&Packet::kind> == 32);

nk::Result<nk_archive::AlignedBuffer> encode_packet(const Packet& packet) { return nk_archive::to_bytes(packet); }

nk::Result<Packet> decode_packet(std::span<const std::uint8_t> bytes) { return nk_archive::from_bytes<Packet>(bytes); }

nk::Result<ArchivedPacket> access_packet(std::span<const std::uint8_t> bytes) {
  return nk_archive::access<Packet>(bytes);
}

}  // namespace nk_sea::net
