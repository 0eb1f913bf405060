// Recorded messages from arbitrary bytes, through the archive's validation and decoding as they
// arrive in wind, then encoded by each ROS1 encoder directly and converted and published as the
// relay would. The first byte picks the input: a recorded message (even) or a master URI as
// ROS_MASTER_URI could hold it (odd). Inputs are copied into an allocation of exactly their size,
// so any read past the end is caught by ASan.
#include <nk_archive/archive.hpp>
#include <nk_net/bag_msg.hpp>
#include <nk_testing/exact_copy.hpp>
#include <nk_wind/ros1/encode.hpp>
#include <nk_wind/ros1/master.hpp>
#include <nk_wind/ros1/publishing.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>

namespace {

using namespace nk_wind::ros1;

std::uint32_t le32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Every frame starts with its body's length; the fixed-size types have the sizes of their layout.
class CheckingPublisher : public Ros1Publisher {
 public:
  bool has_subscribers() const override { return true; }
  nk::Result<void> publish(const Frame& frame) override {
    if (frame.size < 4 || le32(frame.bytes().data()) != frame.size - 4) std::abort();
    return nk::ok();
  }
};

class CheckingNode : public Ros1Node {
 public:
  nk::Result<std::unique_ptr<Ros1Publisher>> advertise(std::string_view, const Ros1Type&) override {
    return std::unique_ptr<Ros1Publisher>(std::make_unique<CheckingPublisher>());
  }
};

// Body sizes of the ROS1 layouts: the header is seq, secs, nsecs and the frame id behind its count.
std::size_t header_size(const Header& h) { return 16 + h.frame_id.size(); }
std::size_t body_size(const Header& h, const nk_net::SensorTypeMapped::Imu&) { return header_size(h) + 296; }
std::size_t body_size(const Header& h, const nk_net::SensorTypeMapped::Odometry& m) {
  return header_size(h) + 4 + m.child_frame_id.size() + 680;
}
std::size_t body_size(const Header& h, const nk_net::SensorTypeMapped::PointCloud2& m) {
  std::size_t fields = 0;
  for (const auto& f : m.fields) fields += 4 + f.name.size() + 9;
  return header_size(h) + 12 + fields + 9 + 4 + m.data.size() + 1;
}

// Each encoder on its own: the frame has the layout's size, its length prefix, and the header the
// conversion gave, written first. A refusal is allowed only for a count past 32 bits, which these
// inputs (at most -max_len bytes) cannot hold.
template <class M>
void encode(const M& m) {
  auto h = to_ros1_header(m.header);
  if (!h.ok()) return;
  auto f = encode_frame(*h, m);
  if (!f.ok() || f->size != 4 + body_size(*h, m)) std::abort();
  const std::uint8_t* p = f->bytes().data();
  if (le32(p) != f->size - 4 || le32(p + 4) != h->seq || le32(p + 8) != h->secs || le32(p + 12) != h->nsecs ||
      le32(p + 16) != h->frame_id.size() || std::memcmp(p + 20, h->frame_id.data(), h->frame_id.size()) != 0) {
    std::abort();
  }
}

void message(std::span<const std::uint8_t> bytes) {
  auto msg = nk_archive::from_bytes<nk_net::BagMsg>(bytes);
  if (!msg.ok()) return;
  std::visit(
      [](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, nk_net::SensorTypeMapped::Imu> ||
                      std::is_same_v<M, nk_net::SensorTypeMapped::Odometry> ||
                      std::is_same_v<M, nk_net::SensorTypeMapped::PointCloud2>) {
          encode(m);
        }
      },
      msg->data.value);
  // The relay's own path: advertise, convert, encode, publish; only the publisher may refuse.
  CheckingNode node;
  Publishing publishing(node);
  if (!publishing.publish_message(*msg).ok()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const nk_testing::ExactCopy input(data + 1, size - 1);
  if (mode % 2 == 0) {
    message(input.bytes());
  } else {
    const std::string_view uri(reinterpret_cast<const char*>(input.bytes().data()), input.bytes().size());
    if (auto m = parse_master_uri(uri); m.ok() && (m->host.empty() || m->port == 0)) std::abort();
  }
  return 0;
}
