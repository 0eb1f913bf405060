// Archived sizes and offsets of the ROS 2 message types, and their per-type checks.
#include <ros2_types/msgs.hpp>

#include <gtest/gtest.h>

namespace {

using nk_archive::Archive;
using namespace ros2_types;

// True only when both the archived size and the alignment match, so one assertion pins both
// values.
template <class T, std::size_t Size, std::size_t Align>
constexpr bool shaped = Archive<T>::size == Size && Archive<T>::align == Align;

static_assert(shaped<builtin_interfaces::Time, 8, 4>);
static_assert(shaped<rosgraph_msgs::Clock, 8, 4>);
// Time takes 8 bytes and frame_id takes an 8-byte slot at offset 8, giving 16 bytes in total.
static_assert(shaped<std_msgs::Header, 16, 4> &&
              Archive<std_msgs::Header>::offset_of<&std_msgs::Header::frame_id> == 8);
static_assert(shaped<sensor_msgs::PointField, 20, 4>);
// name takes 0–7 and offset 8–11. datatype is one byte at 12, followed by padding to 16 where
// count starts. That gives 20 bytes.
static_assert(Archive<sensor_msgs::PointField>::offset_of<&sensor_msgs::PointField::offset> == 8 &&
              Archive<sensor_msgs::PointField>::offset_of<&sensor_msgs::PointField::datatype> == 12 &&
              Archive<sensor_msgs::PointField>::offset_of<&sensor_msgs::PointField::count> == 16);
using PC = sensor_msgs::PointCloud2;
static_assert(shaped<PC, 56, 4>);
// After the 16-byte header come height at 16 and width at 20. The fields slot covers 24–31,
// is_bigendian is at 32 and padding fills up to point_step at 36. The data slot covers 44–51 and
// is_dense is at 52, so the total is padded to 56.
static_assert(Archive<PC>::offset_of<&PC::height> == 16 && Archive<PC>::offset_of<&PC::width> == 20 &&
              Archive<PC>::offset_of<&PC::fields> == 24 && Archive<PC>::offset_of<&PC::is_bigendian> == 32 &&
              Archive<PC>::offset_of<&PC::point_step> == 36 && Archive<PC>::offset_of<&PC::row_step> == 40 &&
              Archive<PC>::offset_of<&PC::data> == 44 && Archive<PC>::offset_of<&PC::is_dense> == 52);
static_assert(shaped<geometry_msgs::Point, 24, 8> && shaped<geometry_msgs::Vector3, 24, 8>);
static_assert(shaped<geometry_msgs::Quaternion, 32, 8>);
static_assert(shaped<geometry_msgs::Pose, 56, 8> &&
              Archive<geometry_msgs::Pose>::offset_of<&geometry_msgs::Pose::orientation> == 24);
// Pose takes 56 bytes and 36 doubles take 288, so 56 + 288 = 344.
static_assert(shaped<geometry_msgs::PoseWithCovariance, 344, 8> &&
              Archive<geometry_msgs::PoseWithCovariance>::offset_of<&geometry_msgs::PoseWithCovariance::covariance> ==
                  56);
static_assert(shaped<geometry_msgs::Twist, 48, 8>);
// Twist takes 48 bytes plus 288 for the covariance, giving 336.
static_assert(shaped<geometry_msgs::TwistWithCovariance, 336, 8> &&
              Archive<geometry_msgs::TwistWithCovariance>::offset_of<&geometry_msgs::TwistWithCovariance::covariance> ==
                  48);
using Imu = sensor_msgs::Imu;
static_assert(shaped<Imu, 312, 8>);
// Starting from the 16-byte header, each member is followed by the next: 32 for the quaternion, 72
// for 9 doubles, 24 for a vector, and so on, ending at 312.
static_assert(Archive<Imu>::offset_of<&Imu::orientation> == 16 &&
              Archive<Imu>::offset_of<&Imu::orientation_covariance> == 48 &&
              Archive<Imu>::offset_of<&Imu::angular_velocity> == 120 &&
              Archive<Imu>::offset_of<&Imu::angular_velocity_covariance> == 144 &&
              Archive<Imu>::offset_of<&Imu::linear_acceleration> == 216 &&
              Archive<Imu>::offset_of<&Imu::linear_acceleration_covariance> == 240);
using Odom = nav_msgs::Odometry;
static_assert(shaped<Odom, 704, 8>);
// The header takes 16 bytes and child_frame_id an 8-byte slot, which puts pose at 24. Adding 344
// puts twist at 368, and 368 + 336 = 704.
static_assert(Archive<Odom>::offset_of<&Odom::child_frame_id> == 16 && Archive<Odom>::offset_of<&Odom::pose> == 24 &&
              Archive<Odom>::offset_of<&Odom::twist> == 368);

// Exactly 8 characters still fit inline, so the archive is only the 16-byte header, with sec 7 at
// offset 0.
TEST(Ros2Header, FrameIdInlineUpToEightBytes) {
  std_msgs::Header h{{7, 9}, "base_lnk"};
  auto eight = nk_archive::to_bytes(h);
  ASSERT_TRUE(eight.ok());
  ASSERT_EQ(eight->size(), 16u);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(eight->data() + 8), 8), "base_lnk");
  EXPECT_EQ(nk_archive::load<std::int32_t>(eight->data()), 7);

  h.frame_id = "base_link";
  auto nine = nk_archive::to_bytes(h);
  ASSERT_TRUE(nine.ok());
  // One more character moves the text out of the header. The 9 bytes come first, padded to 12, and
  // the header follows at 12.
  ASSERT_EQ(nine->size(), 9u + 3 + 16);  // bytes, padding to 4, header
  // Reads the first byte of the frame_id slot, now at 12 + 8.
  EXPECT_EQ(nine->data()[12 + 8], 0x89);
  auto back = nk_archive::from_bytes<std_msgs::Header>(*nine);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, h);
}

TEST(Ros2PointCloud, RoundTripAndBadBool) {
  PC pc;
  pc.header.frame_id = "velodyne_top";
  pc.height = 1;
  pc.width = 2;
  pc.fields = {{"x", 0, sensor_msgs::PointField::FLOAT32, 1},
               {"intensity_long", 4, sensor_msgs::PointField::FLOAT32, 1}};
  pc.point_step = 8;
  pc.row_step = 16;
  pc.data.assign(16, 0xAB);
  pc.is_dense = true;
  auto b = nk_archive::to_bytes(pc);
  ASSERT_TRUE(b.ok());
  auto back = nk_archive::from_bytes<PC>(*b);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, pc);

  // The top-level PointCloud2 is the last 56 bytes of the archive, so is_dense sits at size − 56 +
  // 52.
  b->data()[b->size() - 56 + 52] = 2;  // is_dense
  EXPECT_FALSE(nk_archive::access<PC>(*b).ok());
}

TEST(Ros2Odometry, RoundTrip) {
  Odom o;
  o.header.frame_id = "odom";
  o.child_frame_id = "base_footprint";
  o.pose.pose.position = {1, 2, 3};
  // Index 35 is the last of the 36 elements. Setting it and setting values at other nesting levels
  // checks that every level round-trips.
  o.pose.covariance[35] = 0.5;
  o.twist.twist.angular.z = -1;
  auto b = nk_archive::to_bytes(o);
  ASSERT_TRUE(b.ok());
  auto back = nk_archive::from_bytes<Odom>(*b);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, o);
}

}  // namespace
