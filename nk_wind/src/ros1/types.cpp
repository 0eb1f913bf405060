// Standard ROS1 message texts (common_msgs 1.13.1, std_msgs 0.5.13) and the definitions built
// from them.
#include <nk_wind/ros1/types.hpp>

#include <array>
#include <initializer_list>
#include <string>

namespace nk_wind::ros1 {
namespace {

// std_msgs/Header
constexpr std::string_view kHeaderText =
    "# Standard metadata for higher-level stamped data types.\n"
    "# This is generally used to communicate timestamped data \n"
    "# in a particular coordinate frame.\n"
    "# \n"
    "# sequence ID: consecutively increasing ID \n"
    "uint32 seq\n"
    "#Two-integer timestamp that is expressed as:\n"
    "# * stamp.sec: seconds (stamp_secs) since epoch (in Python the variable is called 'secs')\n"
    "# * stamp.nsec: nanoseconds since stamp_secs (in Python the variable is called 'nsecs')\n"
    "# time-handling sugar is provided by the client library\n"
    "time stamp\n"
    "#Frame this data is associated with\n"
    "string frame_id\n";
// geometry_msgs/Point
constexpr std::string_view kPointText =
    "# This contains the position of a point in free space\n"
    "float64 x\n"
    "float64 y\n"
    "float64 z\n";
// geometry_msgs/Quaternion
constexpr std::string_view kQuaternionText =
    "# This represents an orientation in free space in quaternion form.\n"
    "\n"
    "float64 x\n"
    "float64 y\n"
    "float64 z\n"
    "float64 w\n";
// geometry_msgs/Vector3
constexpr std::string_view kVector3Text =
    "# This represents a vector in free space. \n"
    "# It is only meant to represent a direction. Therefore, it does not\n"
    "# make sense to apply a translation to it (e.g., when applying a \n"
    "# generic rigid transformation to a Vector3, tf2 will only apply the\n"
    "# rotation). If you want your data to be translatable too, use the\n"
    "# geometry_msgs/Point message instead.\n"
    "\n"
    "float64 x\n"
    "float64 y\n"
    "float64 z";
// geometry_msgs/Pose
constexpr std::string_view kPoseText =
    "# A representation of pose in free space, composed of position and orientation. \n"
    "Point position\n"
    "Quaternion orientation\n";
// geometry_msgs/PoseWithCovariance
constexpr std::string_view kPoseWithCovarianceText =
    "# This represents a pose in free space with uncertainty.\n"
    "\n"
    "Pose pose\n"
    "\n"
    "# Row-major representation of the 6x6 covariance matrix\n"
    "# The orientation parameters use a fixed-axis representation.\n"
    "# In order, the parameters are:\n"
    "# (x, y, z, rotation about X axis, rotation about Y axis, rotation about Z axis)\n"
    "float64[36] covariance\n";
// geometry_msgs/Twist
constexpr std::string_view kTwistText =
    "# This expresses velocity in free space broken into its linear and angular parts.\n"
    "Vector3  linear\n"
    "Vector3  angular\n";
// geometry_msgs/TwistWithCovariance
constexpr std::string_view kTwistWithCovarianceText =
    "# This expresses velocity in free space with uncertainty.\n"
    "\n"
    "Twist twist\n"
    "\n"
    "# Row-major representation of the 6x6 covariance matrix\n"
    "# The orientation parameters use a fixed-axis representation.\n"
    "# In order, the parameters are:\n"
    "# (x, y, z, rotation about X axis, rotation about Y axis, rotation about Z axis)\n"
    "float64[36] covariance\n";
// sensor_msgs/PointField
constexpr std::string_view kPointFieldText =
    "# This message holds the description of one point entry in the\n"
    "# PointCloud2 message format.\n"
    "uint8 INT8    = 1\n"
    "uint8 UINT8   = 2\n"
    "uint8 INT16   = 3\n"
    "uint8 UINT16  = 4\n"
    "uint8 INT32   = 5\n"
    "uint8 UINT32  = 6\n"
    "uint8 FLOAT32 = 7\n"
    "uint8 FLOAT64 = 8\n"
    "\n"
    "string name      # Name of field\n"
    "uint32 offset    # Offset from start of point struct\n"
    "uint8  datatype  # Datatype enumeration, see above\n"
    "uint32 count     # How many elements in the field\n";
// sensor_msgs/PointCloud2
constexpr std::string_view kPointCloud2Text =
    "# This message holds a collection of N-dimensional points, which may\n"
    "# contain additional information such as normals, intensity, etc. The\n"
    "# point data is stored as a binary blob, its layout described by the\n"
    "# contents of the \"fields\" array.\n"
    "\n"
    "# The point cloud data may be organized 2d (image-like) or 1d\n"
    "# (unordered). Point clouds organized as 2d images may be produced by\n"
    "# camera depth sensors such as stereo or time-of-flight.\n"
    "\n"
    "# Time of sensor data acquisition, and the coordinate frame ID (for 3d\n"
    "# points).\n"
    "Header header\n"
    "\n"
    "# 2D structure of the point cloud. If the cloud is unordered, height is\n"
    "# 1 and width is the length of the point cloud.\n"
    "uint32 height\n"
    "uint32 width\n"
    "\n"
    "# Describes the channels and their layout in the binary data blob.\n"
    "PointField[] fields\n"
    "\n"
    "bool    is_bigendian # Is this data bigendian?\n"
    "uint32  point_step   # Length of a point in bytes\n"
    "uint32  row_step     # Length of a row in bytes\n"
    "uint8[] data         # Actual point data, size is (row_step*height)\n"
    "\n"
    "bool is_dense        # True if there are no invalid points\n";
// sensor_msgs/Imu
constexpr std::string_view kImuText =
    "# This is a message to hold data from an IMU (Inertial Measurement Unit)\n"
    "#\n"
    "# Accelerations should be in m/s^2 (not in g's), and rotational velocity should be in rad/sec\n"
    "#\n"
    "# If the covariance of the measurement is known, it should be filled in (if all you know is the \n"
    "# variance of each measurement, e.g. from the datasheet, just put those along the diagonal)\n"
    "# A covariance matrix of all zeros will be interpreted as \"covariance unknown\", and to use the\n"
    "# data a covariance will have to be assumed or gotten from some other source\n"
    "#\n"
    "# If you have no estimate for one of the data elements (e.g. your IMU doesn't produce an orientation \n"
    "# estimate), please set element 0 of the associated covariance matrix to -1\n"
    "# If you are interpreting this message, please check for a value of -1 in the first element of each \n"
    "# covariance matrix, and disregard the associated estimate.\n"
    "\n"
    "Header header\n"
    "\n"
    "geometry_msgs/Quaternion orientation\n"
    "float64[9] orientation_covariance # Row major about x, y, z axes\n"
    "\n"
    "geometry_msgs/Vector3 angular_velocity\n"
    "float64[9] angular_velocity_covariance # Row major about x, y, z axes\n"
    "\n"
    "geometry_msgs/Vector3 linear_acceleration\n"
    "float64[9] linear_acceleration_covariance # Row major x, y z \n";
// nav_msgs/Odometry
constexpr std::string_view kOdometryText =
    "# This represents an estimate of a position and velocity in free space.  \n"
    "# The pose in this message should be specified in the coordinate frame given by header.frame_id.\n"
    "# The twist in this message should be specified in the coordinate frame given by the child_frame_id\n"
    "Header header\n"
    "string child_frame_id\n"
    "geometry_msgs/PoseWithCovariance pose\n"
    "geometry_msgs/TwistWithCovariance twist\n";

// Pairs a message type name with its definition text. The name goes after "MSG: " on the header
// line that definition writes for each embedded type.
struct Section {
  std::string_view type;
  std::string_view text;
};

// One section per embedded type. The names here are what readers of the joined definition see
// after "MSG: ", while the texts are the constants above, used as given.
constexpr Section kPointField{"sensor_msgs/PointField", kPointFieldText};
constexpr Section kHeader{"std_msgs/Header", kHeaderText};
constexpr Section kPoint{"geometry_msgs/Point", kPointText};
constexpr Section kQuaternion{"geometry_msgs/Quaternion", kQuaternionText};
constexpr Section kVector3{"geometry_msgs/Vector3", kVector3Text};
constexpr Section kPose{"geometry_msgs/Pose", kPoseText};
constexpr Section kPoseWithCovariance{"geometry_msgs/PoseWithCovariance", kPoseWithCovarianceText};
constexpr Section kTwist{"geometry_msgs/Twist", kTwistText};
constexpr Section kTwistWithCovariance{"geometry_msgs/TwistWithCovariance", kTwistWithCovarianceText};

// Vector3.msg has no final line feed; every part gets one here all the same, so that no
// separator line is glued to "float64 z" (which makes the definition unparsable for readers
// that rebuild the type from it, such as rostopic and rosbag tools).
std::string definition(std::string_view own, std::initializer_list<Section> sections) {
  // Starts from the outer message's own text. own must not be empty, since out.back() is read
  // before anything else is appended; all three texts passed below are non-empty. For PointCloud2
  // the result is its own text, then, for PointField and then Header, a line of 80 '=' signs, a
  // line of "MSG: " plus the type name, and that type's text.
  std::string out(own);
  for (const Section& s : sections) {
    // Checked before every separator rather than once, because a section text (Vector3's) may end
    // without a line feed and still be followed by another section.
    if (out.back() != '\n') out += '\n';
    out.append(80, '=');
    out += "\nMSG: ";
    out += s.type;
    out += '\n';
    out += s.text;
  }
  // Removes only one trailing line feed, so the joined definition ends on the last field line of
  // the last section. When that text already lacks a final line feed, nothing is removed.
  if (out.back() == '\n') out.pop_back();
  return out;
}

// Holds the three joined definitions and the lookup table, built once by ros1_type. Odometry's
// list has nineteen sections: Point, Quaternion and Vector3 four times each, Pose and Twist twice
// each, and PoseWithCovariance, TwistWithCovariance and Header once.
struct Types {
  // Members are initialised in declaration order, so these strings are complete before table's
  // initialiser reads them; table must stay declared after them.
  std::string point_cloud2 = definition(kPointCloud2Text, {kPointField, kHeader});
  // Lists Quaternion, Vector3 and Header once each with Header last, so the trailing line feed
  // stripped at the end is the Header text's.
  std::string imu = definition(kImuText, {kQuaternion, kVector3, kHeader});
  // Each use of a type brings its own section, repeats included, in the order of the fields.
  std::string odometry =
      definition(kOdometryText, {kPoint, kPose, kPoint, kQuaternion, kPoseWithCovariance, kPoint, kPose, kPoint,
                                 kQuaternion, kQuaternion, kQuaternion, kTwist, kVector3, kTwistWithCovariance, kTwist,
                                 kVector3, kVector3, kVector3, kHeader});
  // ros1_type indexes this array by the numeric value of a Ros1Kind, so each row must sit at the
  // position equal to its kind's value. The hex strings are literals used as given, not computed
  // from the texts above, so editing a text does not change them.
  std::array<Ros1Type, kRos1KindCount> table{{
      {Ros1Kind::PointCloud2, "sensor_msgs/PointCloud2", "1158d486dd51d683ce2f1be655c3c181", point_cloud2},
      {Ros1Kind::Imu, "sensor_msgs/Imu", "6a62c6daae103f4ff57a132d6f95cec2", imu},
      {Ros1Kind::Odometry, "nav_msgs/Odometry", "cd5e73d190d741a2f92e81eda573aca7", odometry},
  }};
};

}  // namespace

// Returns the row for kind. The language initialises the function-local static once even under
// concurrent first calls, so every caller sees the same table and the returned reference stays
// valid for the rest of the program. Since the function is noexcept, a failed allocation on that
// first call ends the program through std::terminate.
const Ros1Type& ros1_type(Ros1Kind kind) noexcept {
  // Built once, on first use; never destroyed, so a late publish during exit still finds it.
  static const Types* types = new Types();
  // There is no bounds check, so kind's value must be below kRos1KindCount.
  return types->table[static_cast<std::size_t>(kind)];
}

}  // namespace nk_wind::ros1
