// The advertisement data of the three ROS1 types. That each definition parses back to its
// md5sum is checked against rospy in roscpp_node_test.
#include <nk_wind/ros1/types.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nk_wind::ros1::testing {
namespace {

// The "MSG: ..." names in order, checking that each section starts with its own separator line.
std::vector<std::string> sections(std::string_view def) {
  const std::string sep = "\n" + std::string(80, '=') + "\nMSG: ";
  std::vector<std::string> names;
  for (auto at = def.find(sep); at != std::string_view::npos; at = def.find(sep, at + 1)) {
    const auto start = at + sep.size();
    names.emplace_back(def.substr(start, def.find('\n', start) - start));
  }
  return names;
}

TEST(Ros1Types, AdvertisementData) {
  struct Case {
    Ros1Kind kind;
    std::string_view name;
    std::string_view md5sum;
    // The standard texts joined with a line feed closing every part but the last. The Vector3
    // text lacks its final line feed; without the one added, Imu would be 2567 and Odometry 6411
    // bytes, with a separator glued to "float64 z".
    std::size_t definition_size;
    std::vector<std::string> sections;
  };
  const Case cases[] = {
      {.kind = Ros1Kind::PointCloud2,
       .name = "sensor_msgs/PointCloud2",
       .md5sum = "1158d486dd51d683ce2f1be655c3c181",
       .definition_size = 2225,
       .sections = {"sensor_msgs/PointField", "std_msgs/Header"}},
      {.kind = Ros1Kind::Imu,
       .name = "sensor_msgs/Imu",
       .md5sum = "6a62c6daae103f4ff57a132d6f95cec2",
       .definition_size = 2568,
       .sections = {"geometry_msgs/Quaternion", "geometry_msgs/Vector3", "std_msgs/Header"}},
      {.kind = Ros1Kind::Odometry,
       .name = "nav_msgs/Odometry",
       .md5sum = "cd5e73d190d741a2f92e81eda573aca7",
       .definition_size = 6415,
       .sections = {"geometry_msgs/Point", "geometry_msgs/Pose", "geometry_msgs/Point", "geometry_msgs/Quaternion",
                    "geometry_msgs/PoseWithCovariance", "geometry_msgs/Point", "geometry_msgs/Pose",
                    "geometry_msgs/Point", "geometry_msgs/Quaternion", "geometry_msgs/Quaternion",
                    "geometry_msgs/Quaternion", "geometry_msgs/Twist", "geometry_msgs/Vector3",
                    "geometry_msgs/TwistWithCovariance", "geometry_msgs/Twist", "geometry_msgs/Vector3",
                    "geometry_msgs/Vector3", "geometry_msgs/Vector3", "std_msgs/Header"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Ros1Type& t = ros1_type(c.kind);
    EXPECT_EQ(t.kind, c.kind);
    EXPECT_EQ(t.name, c.name);
    EXPECT_EQ(t.md5sum, c.md5sum);
    EXPECT_EQ(t.definition.size(), c.definition_size);
    EXPECT_EQ(sections(t.definition), c.sections);
    EXPECT_NE(t.definition.back(), '\n');
    // No '=' run except whole separator lines.
    EXPECT_THAT(std::string(t.definition), ::testing::Not(::testing::HasSubstr("z=")));
    EXPECT_EQ(t.definition.find("\n\n\n"), std::string_view::npos);
  }
}

}  // namespace
}  // namespace nk_wind::ros1::testing
