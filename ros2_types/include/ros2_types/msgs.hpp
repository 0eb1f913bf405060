// ROS 2 message types carried in recorded wind messages, with ROS 2 field names and order. They
// are plain data: archiving, validation, decoding and copying only.
#pragma once

#include <nk_archive/archive.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ros2_types {

namespace builtin_interfaces {
// sec is signed and nanosec unsigned, matching the ROS 2 types. Archived, it takes 8 bytes with
// 4-byte alignment.
struct Time {
  std::int32_t sec = 0;
  std::uint32_t nanosec = 0;
  using archive_fields = nk_archive::Fields<&Time::sec, &Time::nanosec>;
  // The defaulted comparison compares every member in declaration order. The round-trip tests rely
  // on it.
  bool operator==(const Time&) const = default;
};
}  // namespace builtin_interfaces

namespace rosgraph_msgs {
struct Clock {
  builtin_interfaces::Time clock;
  using archive_fields = nk_archive::Fields<&Clock::clock>;
  bool operator==(const Clock&) const = default;
};
}  // namespace rosgraph_msgs

namespace std_msgs {
struct Header {
  builtin_interfaces::Time stamp;
  // In the archive, up to 8 characters are stored inline in the header's 8-byte slot. Longer text
  // is placed outside the 16-byte header.
  std::string frame_id;
  using archive_fields = nk_archive::Fields<&Header::stamp, &Header::frame_id>;
  bool operator==(const Header&) const = default;
};
}  // namespace std_msgs

namespace geometry_msgs {
struct Point {
  double x = 0, y = 0, z = 0;
  using archive_fields = nk_archive::Fields<&Point::x, &Point::y, &Point::z>;
  bool operator==(const Point&) const = default;
};
struct Vector3 {
  double x = 0, y = 0, z = 0;
  using archive_fields = nk_archive::Fields<&Vector3::x, &Vector3::y, &Vector3::z>;
  bool operator==(const Vector3&) const = default;
};
struct Quaternion {
  // w defaults to 1, so a default-built Quaternion is the identity rotation (0, 0, 0, 1) rather
  // than all zeros.
  double x = 0, y = 0, z = 0, w = 1;
  using archive_fields = nk_archive::Fields<&Quaternion::x, &Quaternion::y, &Quaternion::z, &Quaternion::w>;
  bool operator==(const Quaternion&) const = default;
};
struct Pose {
  Point position;
  Quaternion orientation;
  using archive_fields = nk_archive::Fields<&Pose::position, &Pose::orientation>;
  bool operator==(const Pose&) const = default;
};
struct PoseWithCovariance {
  Pose pose;
  std::array<double, 36> covariance{};  // row-major 6 x 6
  using archive_fields = nk_archive::Fields<&PoseWithCovariance::pose, &PoseWithCovariance::covariance>;
  bool operator==(const PoseWithCovariance&) const = default;
};
struct Twist {
  Vector3 linear;
  Vector3 angular;
  using archive_fields = nk_archive::Fields<&Twist::linear, &Twist::angular>;
  bool operator==(const Twist&) const = default;
};
struct TwistWithCovariance {
  Twist twist;
  std::array<double, 36> covariance{};
  using archive_fields = nk_archive::Fields<&TwistWithCovariance::twist, &TwistWithCovariance::covariance>;
  bool operator==(const TwistWithCovariance&) const = default;
};
}  // namespace geometry_msgs

namespace sensor_msgs {
struct PointField {
  // These are the ROS 2 datatype codes. datatype should hold one of them, and its default of 0
  // matches none.
  static constexpr std::uint8_t INT8 = 1, UINT8 = 2, INT16 = 3, UINT16 = 4, INT32 = 5, UINT32 = 6, FLOAT32 = 7,
                                FLOAT64 = 8;
  std::string name;
  std::uint32_t offset = 0;
  std::uint8_t datatype = 0;
  // The number of elements of datatype in the field, e.g. 1 for a scalar x.
  std::uint32_t count = 0;
  using archive_fields =
      nk_archive::Fields<&PointField::name, &PointField::offset, &PointField::datatype, &PointField::count>;
  bool operator==(const PointField&) const = default;
};
struct PointCloud2 {
  std_msgs::Header header;
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  std::vector<PointField> fields;
  bool is_bigendian = false;
  // In the round-trip test, point_step 8 times width 2 gives row_step 16, which equals the 16 data
  // bytes for height 1.
  std::uint32_t point_step = 0;
  std::uint32_t row_step = 0;
  nk::SharedBytes data;  // copies share it: a cloud runs to megabytes
  // Archived as one byte. Access refuses a byte other than 0 or 1, as layout_test.cpp shows by
  // writing a 2 here.
  bool is_dense = false;
  using archive_fields = nk_archive::Fields<&PointCloud2::header, &PointCloud2::height, &PointCloud2::width,
                                            &PointCloud2::fields, &PointCloud2::is_bigendian, &PointCloud2::point_step,
                                            &PointCloud2::row_step, &PointCloud2::data, &PointCloud2::is_dense>;
  bool operator==(const PointCloud2&) const = default;
};
struct Imu {
  std_msgs::Header header;
  geometry_msgs::Quaternion orientation;
  // A 3 × 3 covariance stored as 9 doubles. The other two covariances of Imu have the same shape.
  std::array<double, 9> orientation_covariance{};
  geometry_msgs::Vector3 angular_velocity;
  std::array<double, 9> angular_velocity_covariance{};
  geometry_msgs::Vector3 linear_acceleration;
  std::array<double, 9> linear_acceleration_covariance{};
  using archive_fields = nk_archive::Fields<&Imu::header, &Imu::orientation, &Imu::orientation_covariance,
                                            &Imu::angular_velocity, &Imu::angular_velocity_covariance,
                                            &Imu::linear_acceleration, &Imu::linear_acceleration_covariance>;
  bool operator==(const Imu&) const = default;
};
}  // namespace sensor_msgs

namespace nav_msgs {
struct Odometry {
  std_msgs::Header header;
  // Archived in an 8-byte slot, like Header::frame_id.
  std::string child_frame_id;
  geometry_msgs::PoseWithCovariance pose;
  geometry_msgs::TwistWithCovariance twist;
  using archive_fields =
      nk_archive::Fields<&Odometry::header, &Odometry::child_frame_id, &Odometry::pose, &Odometry::twist>;
  bool operator==(const Odometry&) const = default;
};
}  // namespace nav_msgs

}  // namespace ros2_types
