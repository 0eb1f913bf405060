// Recorded-message files for the example coordinator's wind command: the archive bytes of one
// Wind packet (the packet codec's format), so reading one validates it like a received packet.
#pragma once

#include <nk_archive/buffer.hpp>
#include <nk_common/result.hpp>
#include <nk_net/bag_msg.hpp>
#include <nk_sea/net/packet.hpp>

#include <memory>

#include <string>
#include <vector>

namespace nk_examples::coordinator {

// The messages of the file, in order (labels are dropped).
nk::Result<std::vector<nk_net::BagMsg>> read_wind_file(const std::string& path);
// As read_wind_file, but a file read before and unchanged since (same inode, size and modification
// time, the last change at least a second before it was read) is not read again: its messages are
// kept (the last kWindFilesKept files), and copies of them share their large payloads. Safe from
// any thread.
inline constexpr std::size_t kWindFilesKept = 8;
nk::Result<std::vector<nk_net::BagMsg>> read_wind_file_kept(const std::string& path);
// The bytes of a kept wind file when `packet` is exactly the Wind packet those bytes archive (the
// file's messages, in order, without labels), else null: a batch read from a kept file need not be
// archived again to be sent.
std::shared_ptr<const nk_archive::AlignedBuffer> kept_wind_archive(const nk_sea::net::Packet& packet);
nk::Result<void> write_wind_file(const std::string& path, const std::vector<nk_net::BagMsg>& messages);

// A small batch for demos and tests: a point cloud of three points on "/points", an IMU reading on
// "/imu" and an odometry on "/odom".
std::vector<nk_net::BagMsg> sample_wind();

}  // namespace nk_examples::coordinator
