#include <nk_sea/net/packet.hpp>

#include <variant>

namespace nk_sea::net {

using nk_archive::Archive;

static_assert(Archive<Packet>::size == 144 && Archive<Packet>::align == 16);
static_assert(Archive<Header>::size == 32 && Archive<PacketKind>::size == 112 && Archive<PacketKind>::align == 16);
static_assert(Archive<Packet>::offset_of<&Packet::kind> == 32);

namespace {

// A little more than the archive of a Wind packet takes: wind batches run to megabytes of point
// clouds, and a buffer sized for them at once is not grown (and copied) cloud after cloud while
// they are written. Other packets are small.
std::size_t expected_size(const Packet& packet) {
  const auto* wind = packet.kind.get_if<PacketKind::Wind>();
  if (wind == nullptr) return 0;
  constexpr std::size_t kPerItem = 2048;  // the item's fixed part, its texts' padding, a few fields
  std::size_t n = 4096;
  for (const WindAt& item : wind->items) {
    const nk_net::BagMsg& m = item.msg;
    n += kPerItem + m.topic.size() + m.msg_type.size() + (m.extra ? m.extra->size() : 0) +
         (item.label ? item.label->size() : 0);
    if (const auto* cloud = std::get_if<nk_net::SensorTypeMapped::PointCloud2>(&m.data.value)) {
      n += cloud->data.size() + cloud->header.frame_id.size() + 64 * cloud->fields.size();
    } else if (const auto* any = std::get_if<nk_net::SensorTypeMapped::Any>(&m.data.value)) {
      n += any->bytes.size();
    }
  }
  return n;
}

}  // namespace

nk::Result<nk_archive::AlignedBuffer> encode_packet(const Packet& packet) {
  return nk_archive::to_bytes(packet, expected_size(packet));
}

nk::Result<Packet> decode_packet(std::span<const std::uint8_t> bytes) { return nk_archive::from_bytes<Packet>(bytes); }

nk::Result<ArchivedPacket> access_packet(std::span<const std::uint8_t> bytes) {
  return nk_archive::access<Packet>(bytes);
}

}  // namespace nk_sea::net
