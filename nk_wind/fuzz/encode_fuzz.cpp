// Recorded messages from arbitrary bytes, through the archive's validation and decoding as they
// arrive in wind, then converted and encoded as the relay would. The first byte picks the input:
// a recorded message (even) or a master URI as ROS_MASTER_URI could hold it (odd). Inputs are
// copied into an allocation of exactly their size, so any read past the end is caught by ASan.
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

void message(std::span<const std::uint8_t> bytes) {
  auto msg = nk_archive::from_bytes<nk_net::BagMsg>(bytes);
  if (!msg.ok()) return;
  if (const auto* imu = std::get_if<nk_net::SensorTypeMapped::Imu>(&msg->data.value)) {
    if (auto h = to_ros1_header(imu->header); h.ok()) {
      auto f = encode_frame(*h, *imu);
      if (!f.ok() || f->size != 4 + 312 + imu->header.frame_id.size()) std::abort();
    }
  }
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
