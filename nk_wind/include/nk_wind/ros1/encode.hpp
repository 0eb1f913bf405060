// ROS 2 messages of a recorded wind batch turned into ROS1 wire frames. Pure code: no client
// library, no I/O. A frame is a 4-byte little-endian body length followed by the body in the ROS1
// serialisation (little-endian scalars, strings and variable arrays behind a 32-bit count,
// fixed arrays bare).
//
// Converting checks what ROS1 cannot carry (a nanosecond field of 2^31 or more); encoding checks
// that every count and the whole body fit 32 bits. Both report a refusal as an error, never cut.
#pragma once

#include <nk_common/result.hpp>
#include <ros2_types/msgs.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace nk_wind::ros1 {

// ROS1 std_msgs/Header.
struct Header {
  std::uint32_t seq = 0;
  std::uint32_t secs = 0;
  std::uint32_t nsecs = 0;
  std::string frame_id;
  bool operator==(const Header&) const = default;
};

// seq 0; secs keeps the 32 bits of the signed ROS 2 `sec`; nsecs must be below 2^31.
[[nodiscard]] nk::Result<Header> to_ros1_header(const ros2_types::std_msgs::Header& header);

// One encoded message. The buffer is shared so that a client library can keep it while it
// writes to subscribers, without a copy.
struct Frame {
  std::shared_ptr<const std::uint8_t[]> buffer;
  std::size_t size = 0;
  std::span<const std::uint8_t> bytes() const { return {buffer.get(), size}; }
};

// Bodies other than the header are taken as they are; nothing is tested or normalised.
[[nodiscard]] nk::Result<Frame> encode_frame(const Header& header, const ros2_types::sensor_msgs::PointCloud2& msg);
[[nodiscard]] nk::Result<Frame> encode_frame(const Header& header, const ros2_types::sensor_msgs::Imu& msg);
[[nodiscard]] nk::Result<Frame> encode_frame(const Header& header, const ros2_types::nav_msgs::Odometry& msg);

// A length or element count as the wire's 32-bit count; a larger one is an error naming `what`.
[[nodiscard]] nk::Result<std::uint32_t> wire_count(std::size_t n, std::string_view what);

}  // namespace nk_wind::ros1
