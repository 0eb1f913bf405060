// Frames checked against a decoder written here from the ROS1 wire rules (little-endian scalars,
// strings and variable arrays behind a 32-bit count, fixed arrays bare), independent of the
// encoder: each message must decode back to what was sent, with nothing left over.
#include <nk_wind/ros1/encode.hpp>

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace nk_wind::ros1::testing {
namespace {

namespace r2 = ros2_types;

// A sequential cursor over a frame: each read takes the next bytes and advances. Any read beyond
// the end throws, so a frame shorter than its fields fails the test instead of reading past the
// span.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  template <class T>
  T scalar() {
    T v;
    std::memcpy(&v, take(sizeof v), sizeof v);
    return v;
  }
  bool boolean() {
    const auto b = scalar<std::uint8_t>();
    // Any byte other than 0 or 1 throws, so a misplaced byte that gets read as a bool shows up.
    if (b > 1) throw std::runtime_error("bool byte is neither 0 nor 1");
    return b == 1;
  }
  std::string string() {
    // Reads a 32-bit byte count, then exactly that many bytes with no terminator, so a multi-byte
    // character counts as several bytes.
    const auto n = scalar<std::uint32_t>();
    const auto* p = take(n);
    return {reinterpret_cast<const char*>(p), n};
  }
  template <std::size_t N>
  std::array<double, N> doubles() {
    // Fixed-size arrays carry no count on the wire, so exactly N doubles are read.
    std::array<double, N> a;
    for (auto& v : a) v = scalar<double>();
    return a;
  }
  template <class V>
  V xyz() {
    V v;
    v.x = scalar<double>();
    v.y = scalar<double>();
    v.z = scalar<double>();
    return v;
  }
  r2::geometry_msgs::Quaternion quaternion() {
    r2::geometry_msgs::Quaternion q;
    q.x = scalar<double>();
    q.y = scalar<double>();
    q.z = scalar<double>();
    q.w = scalar<double>();
    return q;
  }
  // The ROS1 header read back into the ROS 2 form; seq is returned apart.
  r2::std_msgs::Header header(std::uint32_t& seq) {
    // Reads seq, secs, nsecs and frame_id in that order. secs is reinterpreted bit for bit, so a
    // negative ROS 2 sec written as its 32-bit pattern comes back unchanged; for example, -1
    // travels as 4294967295.
    seq = scalar<std::uint32_t>();
    r2::std_msgs::Header h;
    h.stamp.sec = std::bit_cast<std::int32_t>(scalar<std::uint32_t>());
    h.stamp.nanosec = scalar<std::uint32_t>();
    h.frame_id = string();
    return h;
  }
  std::size_t left() const { return bytes_.size() - pos_; }

 private:
  const std::uint8_t* take(std::size_t n) {
    // Compares n with the bytes left rather than adding it to pos_, so a huge count read from a
    // corrupt frame cannot overflow the check.
    if (n > left()) throw std::runtime_error("read past the end of the frame");
    const auto* p = bytes_.data() + pos_;
    pos_ += n;
    return p;
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Checks the length prefix and hands the body to `read`, which must consume it exactly.
template <class Msg, class Read>
Msg decode(const Frame& frame, std::uint32_t& seq, Read read) {
  Reader outer(frame.bytes());
  // The first four bytes hold the body length, which must equal the frame size minus this prefix.
  const auto body = outer.scalar<std::uint32_t>();
  EXPECT_EQ(body, frame.size - 4);
  // A fresh reader on the body alone, so r.left() afterwards counts only unread body bytes.
  Reader r(frame.bytes().subspan(4));
  Msg m = read(r, seq);
  EXPECT_EQ(r.left(), 0u) << "bytes after the last field";
  return m;
}

r2::sensor_msgs::PointCloud2 read_cloud(Reader& r, std::uint32_t& seq) {
  r2::sensor_msgs::PointCloud2 m;
  m.header = r.header(seq);
  m.height = r.scalar<std::uint32_t>();
  m.width = r.scalar<std::uint32_t>();
  // A variable array: the count is read first and sizes the vector, then each element is read in
  // the order name, offset, datatype, count.
  m.fields.resize(r.scalar<std::uint32_t>());
  for (auto& f : m.fields) {
    f.name = r.string();
    f.offset = r.scalar<std::uint32_t>();
    f.datatype = r.scalar<std::uint8_t>();
    f.count = r.scalar<std::uint32_t>();
  }
  m.is_bigendian = r.boolean();
  m.point_step = r.scalar<std::uint32_t>();
  m.row_step = r.scalar<std::uint32_t>();
  m.data.resize(r.scalar<std::uint32_t>());
  for (auto& b : m.data) b = r.scalar<std::uint8_t>();
  m.is_dense = r.boolean();
  return m;
}

r2::sensor_msgs::Imu read_imu(Reader& r, std::uint32_t& seq) {
  r2::sensor_msgs::Imu m;
  m.header = r.header(seq);
  m.orientation = r.quaternion();
  // Each covariance is a bare float64[9] with no count before it.
  m.orientation_covariance = r.doubles<9>();
  m.angular_velocity = r.xyz<r2::geometry_msgs::Vector3>();
  m.angular_velocity_covariance = r.doubles<9>();
  m.linear_acceleration = r.xyz<r2::geometry_msgs::Vector3>();
  m.linear_acceleration_covariance = r.doubles<9>();
  return m;
}

r2::nav_msgs::Odometry read_odometry(Reader& r, std::uint32_t& seq) {
  r2::nav_msgs::Odometry m;
  m.header = r.header(seq);
  // child_frame_id comes right after the header and before any pose data, matching the field order
  // of the Odometry text.
  m.child_frame_id = r.string();
  m.pose.pose.position = r.xyz<r2::geometry_msgs::Point>();
  m.pose.pose.orientation = r.quaternion();
  m.pose.covariance = r.doubles<36>();
  m.twist.twist.linear = r.xyz<r2::geometry_msgs::Vector3>();
  m.twist.twist.angular = r.xyz<r2::geometry_msgs::Vector3>();
  m.twist.covariance = r.doubles<36>();
  return m;
}

// Distinct values everywhere, so a swapped or skipped field shows.
template <std::size_t N>
std::array<double, N> ramp(double start) {
  std::array<double, N> a;
  // Steps of 0.25 are exact in binary, so values survive the round trip bit for bit and equality
  // checks hold; for example, ramp<9>(1) gives 1, 1.25, up to 3.
  for (std::size_t i = 0; i < N; ++i) a[i] = start + 0.25 * static_cast<double>(i);
  return a;
}

r2::std_msgs::Header stamp(std::int32_t sec, std::uint32_t nanosec, std::string frame_id) {
  r2::std_msgs::Header h;
  h.stamp.sec = sec;
  h.stamp.nanosec = nanosec;
  h.frame_id = std::move(frame_id);
  return h;
}

r2::sensor_msgs::PointCloud2 cloud(r2::std_msgs::Header h) {
  r2::sensor_msgs::PointCloud2 m;
  m.header = std::move(h);
  // One row of two points. point_step 10 is field x (one 4-byte float32 at offset 0) plus
  // intensity (three 2-byte uint16 at offset 4). row_step 20 is 2 × 10, and data holds 20 =
  // row_step × height bytes. Both bools are set to true, the non-default value.
  m.height = 1;
  m.width = 2;
  m.fields = {{.name = "x", .offset = 0, .datatype = r2::sensor_msgs::PointField::FLOAT32, .count = 1},
              {.name = "intensity", .offset = 4, .datatype = r2::sensor_msgs::PointField::UINT16, .count = 3}};
  m.is_bigendian = true;
  m.point_step = 10;
  m.row_step = 20;
  for (int i = 0; i < 20; ++i) m.data.push_back(static_cast<std::uint8_t>(0xA0 + i));
  m.is_dense = true;
  return m;
}

r2::sensor_msgs::Imu imu(r2::std_msgs::Header h) {
  r2::sensor_msgs::Imu m;
  m.header = std::move(h);
  m.orientation = {.x = 0.1, .y = 0.2, .z = 0.3, .w = 0.9};
  m.orientation_covariance = ramp<9>(1);
  m.angular_velocity = {.x = -1.5, .y = 2.5, .z = -3.5};
  m.angular_velocity_covariance = ramp<9>(10);
  m.linear_acceleration = {.x = 0.01, .y = -0.02, .z = 9.81};
  m.linear_acceleration_covariance = ramp<9>(100);
  return m;
}

r2::nav_msgs::Odometry odometry(r2::std_msgs::Header h, std::string child) {
  r2::nav_msgs::Odometry m;
  m.header = std::move(h);
  m.child_frame_id = std::move(child);
  m.pose.pose.position = {.x = 1, .y = -2, .z = 3};
  m.pose.pose.orientation = {.x = 0.5, .y = -0.5, .z = 0.5, .w = -0.5};
  m.pose.covariance = ramp<36>(1000);
  m.twist.twist.linear = {.x = 4, .y = 5, .z = 6};
  m.twist.twist.angular = {.x = -7, .y = -8, .z = -9};
  m.twist.covariance = ramp<36>(2000);
  return m;
}

Header ros1(const r2::std_msgs::Header& h) {
  // Throws on a conversion error, so the test aborts with that message rather than encoding a bad
  // header.
  auto r = to_ros1_header(h);
  if (!r.ok()) throw std::runtime_error(r.error().message);
  return *r;
}

TEST(Ros1Header, Conversion) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    const char* name;
    std::int32_t sec;
    std::uint32_t nanosec;
    bool ok;
    std::uint32_t secs;
  };
  // sec keeps its bit pattern: -1 becomes 4294967295 and the lowest int32 becomes 0x80000000.
  // nanosec is accepted up to 0x7FFFFFFF and rejected from 0x80000000 on, with the conversion
  // error message checked below.
  const Case cases[] = {
      {.name = "zero", .sec = 0, .nanosec = 0, .ok = true, .secs = 0},
      {.name = "last_nanosecond", .sec = 1700000000, .nanosec = 999999999, .ok = true, .secs = 1700000000},
      {.name = "negative_sec_keeps_bits", .sec = -1, .nanosec = 5, .ok = true, .secs = kMax},
      {.name = "lowest_sec",
       .sec = std::numeric_limits<std::int32_t>::min(),
       .nanosec = 0,
       .ok = true,
       .secs = 0x80000000u},
      {.name = "largest_nanosec_that_fits", .sec = 1, .nanosec = 0x7FFFFFFFu, .ok = true, .secs = 1},
      {.name = "nanosec_2_pow_31", .sec = 1, .nanosec = 0x80000000u, .ok = false, .secs = 0},
      {.name = "nanosec_max", .sec = 1, .nanosec = kMax, .ok = false, .secs = 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = to_ros1_header(stamp(c.sec, c.nanosec, "map"));
    ASSERT_EQ(h.ok(), c.ok);
    if (c.ok) {
      // seq is always 0 after conversion.
      EXPECT_EQ(*h, (Header{.seq = 0, .secs = c.secs, .nsecs = c.nanosec, .frame_id = "map"}));
    } else {
      EXPECT_EQ(h.error().message, "out of range integral type conversion attempted");
    }
  }
}

// Frame ids of every kind: empty, plain and multi-byte UTF-8, which counts bytes, not characters.
const std::string kFrameIds[] = {"", "base_link", "caméra/ñ_\xE6\x9D\xB1"};

TEST(Ros1Frame, PointCloud2DecodesToWhatWasSent) {
  for (const auto& id : kFrameIds) {
    SCOPED_TRACE(id);
    // A sec of -42 exercises the bit-preserving sec path through both encoding and decoding.
    const auto sent = cloud(stamp(-42, 999999999, id));
    auto frame = encode_frame(ros1(sent.header), sent);
    ASSERT_TRUE(frame.ok()) << frame.error().message;
    // seq starts at 1, so the check below shows that decode wrote the 0 read from the frame.
    std::uint32_t seq = 1;
    EXPECT_EQ(decode<r2::sensor_msgs::PointCloud2>(*frame, seq, read_cloud), sent);
    EXPECT_EQ(seq, 0u);
  }
}

TEST(Ros1Frame, EmptyCloudHasZeroCounts) {
  r2::sensor_msgs::PointCloud2 empty;
  empty.header = stamp(1, 2, "");
  auto frame = encode_frame(ros1(empty.header), empty);
  ASSERT_TRUE(frame.ok());
  std::uint32_t seq = 1;
  EXPECT_EQ(decode<r2::sensor_msgs::PointCloud2>(*frame, seq, read_cloud), empty);
  // header 16, height and width 8, fields count 4, is_bigendian 1, steps 8, data count 4, is_dense 1
  EXPECT_EQ(frame->size, 4u + 16 + 8 + 4 + 1 + 8 + 4 + 1);
  // At offset 4 + 16 + 8 = 28 lies the fields count, which must be four zero bytes.
  const std::uint8_t fields_count[4] = {0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(frame->bytes().data() + 4 + 16 + 8, fields_count, 4), 0);
}

TEST(Ros1Frame, ImuDecodesToWhatWasSent) {
  for (const auto& id : kFrameIds) {
    SCOPED_TRACE(id);
    const auto sent = imu(stamp(1700000000, 123, id));
    auto frame = encode_frame(ros1(sent.header), sent);
    ASSERT_TRUE(frame.ok());
    // 312 fixed bytes: header 16 without the frame id, quaternion 32, three covariances of 72, and
    // two vectors of 24. The frame id adds its byte length.
    EXPECT_EQ(frame->size, 4 + 312 + id.size());
    std::uint32_t seq = 1;
    EXPECT_EQ(decode<r2::sensor_msgs::Imu>(*frame, seq, read_imu), sent);
    EXPECT_EQ(seq, 0u);
  }
}

TEST(Ros1Frame, OdometryDecodesToWhatWasSent) {
  for (const auto& id : kFrameIds) {
    SCOPED_TRACE(id);
    const auto sent = odometry(stamp(std::numeric_limits<std::int32_t>::min(), 0, id), id + "/child");
    auto frame = encode_frame(ros1(sent.header), sent);
    ASSERT_TRUE(frame.ok());
    // 700 fixed bytes: header 16, child_frame_id count 4, position 24, orientation 32, two
    // covariances of 288, and linear and angular 24 each. Both string lengths add their bytes.
    EXPECT_EQ(frame->size, 4 + 700 + id.size() + sent.child_frame_id.size());
    std::uint32_t seq = 1;
    EXPECT_EQ(decode<r2::nav_msgs::Odometry>(*frame, seq, read_odometry), sent);
  }
}

TEST(Ros1Frame, WireCountLimit) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  // The fallback values differ from the expected ones, so an error result fails the check instead
  // of passing by chance.
  EXPECT_EQ(wire_count(0, "data").value_or(1), 0u);
  EXPECT_EQ(wire_count(kMax, "data").value_or(0), kMax);
  // One past the 32-bit maximum, 4294967296, must be refused, with the element name in the
  // message.
  auto over = wire_count(kMax + 1, "data");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, "data of 4294967296 does not fit the 32-bit count of ROS1");
}

}  // namespace
}  // namespace nk_wind::ros1::testing
