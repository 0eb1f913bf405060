#include "wind_file.hpp"

#include <nk_archive/archive.hpp>
#include <nk_archive/buffer.hpp>
#include <nk_sea/net/packet.hpp>

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

namespace nk_examples::coordinator {

namespace {

using nk_sea::net::Packet;
using nk_sea::net::PacketKind;
namespace ros2 = ros2_types;

ros2::std_msgs::Header header(std::string frame, std::int32_t sec) {
  return ros2::std_msgs::Header{.stamp = {.sec = sec, .nanosec = 500'000'000}, .frame_id = std::move(frame)};
}

// The whole file in one read straight into aligned memory, where the archive is then validated
// and decoded: wind files run to many megabytes, and each command reads its file anew.
nk::Result<nk_archive::AlignedBuffer> read_aligned(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (!in || ec) return nk::err("Cannot read wind file '{}'", path);
  nk_archive::AlignedBuffer bytes;
  in.read(reinterpret_cast<char*>(bytes.grow_uninit(size)), static_cast<std::streamsize>(size));
  // A file that changed size while being read gives a short read or bytes left over.
  if (static_cast<std::uintmax_t>(in.gcount()) != size || in.peek() != std::ifstream::traits_type::eof()) {
    return nk::err("Cannot read wind file '{}'", path);
  }
  return bytes;
}

}  // namespace

namespace {

// A wind file's messages and the archive bytes they were read from (their large payloads lie
// there).
struct WindRead {
  std::vector<nk_net::BagMsg> messages;
  std::shared_ptr<const nk_archive::AlignedBuffer> bytes;
  bool plain = false;  // the bytes are exactly the archive of these messages blown (no labels)
};

nk::Result<WindRead> read_file(const std::string& path) {
  NK_TRY(nk_archive::AlignedBuffer read, read_aligned(path));
  // Large payloads (point clouds) are read where the file's bytes lie, not copied out of them.
  WindRead out{.messages = {}, .bytes = std::make_shared<const nk_archive::AlignedBuffer>(std::move(read))};
  nk_archive::BorrowScope scope(out.bytes, out.bytes->bytes());
  auto packet = nk_sea::net::decode_packet(out.bytes->bytes());
  if (!packet) return nk::err("Wind file '{}' is not an archived Wind packet: {}", path, packet.error());
  auto* wind = packet->kind.get_if<PacketKind::Wind>();
  if (wind == nullptr) return nk::err("Wind file '{}' holds a packet of another kind", path);
  out.plain = packet->header == Packet::of(PacketKind::Ack{}).header &&
              std::ranges::none_of(wind->items, [](const auto& item) { return item.label.has_value(); });
  out.messages.reserve(wind->items.size());
  for (auto& item : wind->items) out.messages.push_back(std::move(item.msg));
  return out;
}

struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  bool operator==(const Stamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};
struct KeptFile {
  std::string path;
  Stamp stamp;
  WindRead read;
};
std::mutex g_kept_mutex;
std::deque<KeptFile> g_kept;  // newest first

std::optional<Stamp> stamp_of(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Stamp{.dev = st.st_dev, .ino = st.st_ino, .size = st.st_size, .mtime = st.st_mtim};
}

}  // namespace

nk::Result<std::vector<nk_net::BagMsg>> read_wind_file(const std::string& path) {
  NK_TRY(WindRead read, read_file(path));
  return std::move(read.messages);
}

nk::Result<std::vector<nk_net::BagMsg>> read_wind_file_kept(const std::string& path) {
  const auto before = stamp_of(path);
  if (before) {
    std::lock_guard lock(g_kept_mutex);
    for (const KeptFile& e : g_kept) {
      if (e.path == path && e.stamp == *before) return e.read.messages;
    }
  }
  NK_TRY(WindRead read, read_file(path));
  // Kept only when the file did not change while it was read, and not within the last second:
  // file times are coarse, so a rewrite of the same size within one tick would look unchanged.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto settled = [&](const Stamp& s) { return now.tv_sec - s.mtime.tv_sec >= 2; };
  if (const auto after = stamp_of(path); before && after && *before == *after && settled(*after)) {
    std::lock_guard lock(g_kept_mutex);
    std::erase_if(g_kept, [&](const KeptFile& e) { return e.path == path; });
    g_kept.push_front(KeptFile{.path = path, .stamp = *after, .read = read});
    if (g_kept.size() > kWindFilesKept) g_kept.pop_back();
  }
  return std::move(read.messages);
}

std::shared_ptr<const nk_archive::AlignedBuffer> kept_wind_archive(const Packet& packet) {
  const auto* wind = packet.kind.get_if<PacketKind::Wind>();
  if (wind == nullptr || wind->items.empty() || packet.header != Packet::of(PacketKind::Ack{}).header) return nullptr;
  std::lock_guard lock(g_kept_mutex);
  for (const KeptFile& e : g_kept) {
    if (!e.read.plain || e.read.messages.size() != wind->items.size()) continue;
    // Cheap for the batch of a kept file: its large payloads are the same bytes, not copies.
    bool same = true;
    for (std::size_t i = 0; same && i < wind->items.size(); ++i) {
      same = !wind->items[i].label && wind->items[i].msg == e.read.messages[i];
    }
    if (same) return e.read.bytes;
  }
  return nullptr;
}

nk::Result<void> write_wind_file(const std::string& path, const std::vector<nk_net::BagMsg>& messages) {
  PacketKind::Wind wind;
  for (const auto& m : messages) wind.items.push_back({.msg = m, .label = std::nullopt});
  auto bytes = nk_sea::net::encode_packet(Packet::of(std::move(wind)));
  if (!bytes) return nk::err("Cannot archive wind: {}", bytes.error());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const auto span = bytes->bytes();
  out.write(reinterpret_cast<const char*>(span.data()), static_cast<std::streamsize>(span.size()));
  if (!out) return nk::err("Cannot write wind file '{}'", path);
  return nk::ok();
}

std::vector<nk_net::BagMsg> sample_wind() {
  // Three points of (x, y, z) 32-bit floats.
  ros2::sensor_msgs::PointCloud2 cloud{.header = header("lidar", 1),
                                       .height = 1,
                                       .width = 3,
                                       .fields = {},
                                       .is_bigendian = false,
                                       .point_step = 12,
                                       .row_step = 36,
                                       .data = {},
                                       .is_dense = true};
  std::uint32_t offset = 0;
  for (const char* axis : {"x", "y", "z"}) {
    cloud.fields.push_back({.name = axis, .offset = offset, .datatype = 7 /* FLOAT32 */, .count = 1});
    offset += 4;
  }
  const float points[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  cloud.data.resize(sizeof points);
  std::memcpy(cloud.data.data(), points, sizeof points);

  ros2::sensor_msgs::Imu imu{};
  imu.header = header("imu_link", 1);
  imu.angular_velocity = {.x = 0.1, .y = 0.2, .z = 0.3};
  imu.linear_acceleration = {.x = 0, .y = 0, .z = 9.81};

  ros2::nav_msgs::Odometry odom{};
  odom.header = header("odom", 1);
  odom.child_frame_id = "base_link";
  odom.pose.pose.position = {.x = 1.5, .y = -2, .z = 0};

  auto msg = [](std::string topic, std::string type, nk_net::SensorTypeMapped data) {
    return nk_net::BagMsg{.topic = std::move(topic),
                          .msg_type = std::move(type),
                          .extra = std::nullopt,
                          .data = std::move(data),
                          .qos = std::nullopt};
  };
  return {msg("/points", "sensor_msgs/msg/PointCloud2", std::move(cloud)),
          msg("/imu", "sensor_msgs/msg/Imu", std::move(imu)), msg("/odom", "nav_msgs/msg/Odometry", std::move(odom))};
}

}  // namespace nk_examples::coordinator
