// The three ROS1 message types the relay publishes, with what an advertisement of each needs:
// the type name, its standard md5sum and its message definition. The returned values live for
// the whole process and may be read from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace nk_wind::ros1 {

enum class Ros1Kind : std::uint8_t { PointCloud2, Imu, Odometry };
inline constexpr std::size_t kRos1KindCount = 3;

struct Ros1Type {
  Ros1Kind kind;
  std::string_view name;    // "sensor_msgs/PointCloud2", ...
  std::string_view md5sum;  // 32 lower-case hex digits
  // The type's standard message text, then one section per dependency: a line of 80 '=', the
  // line "MSG: <type>" and that type's text. Every part ends with a line feed except the last.
  std::string_view definition;
};

const Ros1Type& ros1_type(Ros1Kind kind) noexcept;

}  // namespace nk_wind::ros1
