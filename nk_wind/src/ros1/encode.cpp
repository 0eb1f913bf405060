#include <nk_wind/ros1/encode.hpp>

#include <nk_archive/buffer.hpp>

#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

namespace nk_wind::ros1 {
namespace {

static_assert(std::endian::native == std::endian::little, "frames are written in host order");

namespace r2 = ros2_types;

// Writes the body twice over the same encoders: first without a buffer, to size the frame and
// find counts that do not fit; then into a buffer of exactly that size.
class Sink {
 public:
  explicit Sink(std::uint8_t* out = nullptr) : out_(out) {}

  void raw(const void* p, std::size_t n) {
    if (out_ != nullptr && n != 0) std::memcpy(out_ + size_, p, n);
    size_ += n;
  }
  template <class T>
  void scalar(T v) {
    raw(&v, sizeof v);
  }
  void boolean(bool v) { scalar<std::uint8_t>(v ? 1 : 0); }
  void count(std::size_t n, std::string_view what) {
    auto c = wire_count(n, what);
    if (!c.ok()) {
      if (!error_) error_ = std::move(c).error();
      return;
    }
    scalar<std::uint32_t>(*c);
  }
  void string(const std::string& s, std::string_view what) {
    count(s.size(), what);
    raw(s.data(), s.size());
  }
  template <std::size_t N>
  void doubles(const std::array<double, N>& a) {
    raw(a.data(), sizeof a);
  }

  std::size_t size() const { return size_; }
  const std::optional<nk::Error>& error() const { return error_; }

 private:
  std::uint8_t* out_;
  std::size_t size_ = 0;
  std::optional<nk::Error> error_;
};

void encode_ros1_header(Sink& s, const Header& h) {
  s.scalar(h.seq);
  s.scalar(h.secs);
  s.scalar(h.nsecs);
  s.string(h.frame_id, "frame_id");
}

// geometry_msgs/Point and geometry_msgs/Vector3 share their wire form.
template <class V>
void encode_ros1_vector3(Sink& s, const V& v) {
  s.scalar(v.x);
  s.scalar(v.y);
  s.scalar(v.z);
}

void encode_ros1_quaternion(Sink& s, const r2::geometry_msgs::Quaternion& q) {
  s.scalar(q.x);
  s.scalar(q.y);
  s.scalar(q.z);
  s.scalar(q.w);
}

void encode_ros1_covariance9(Sink& s, const std::array<double, 9>& c) { s.doubles(c); }
void encode_ros1_covariance36(Sink& s, const std::array<double, 36>& c) { s.doubles(c); }

void encode_ros1_twist_with_covariance(Sink& s, const r2::geometry_msgs::TwistWithCovariance& t) {
  encode_ros1_vector3(s, t.twist.linear);
  encode_ros1_vector3(s, t.twist.angular);
  encode_ros1_covariance36(s, t.covariance);
}

void encode_body(Sink& s, const Header& h, const r2::sensor_msgs::PointCloud2& m) {
  encode_ros1_header(s, h);
  s.scalar(m.height);
  s.scalar(m.width);
  s.count(m.fields.size(), "fields");
  for (const auto& f : m.fields) {
    s.string(f.name, "field name");
    s.scalar(f.offset);
    s.scalar(f.datatype);
    s.scalar(f.count);
  }
  s.boolean(m.is_bigendian);
  s.scalar(m.point_step);
  s.scalar(m.row_step);
  s.count(m.data.size(), "data");
  s.raw(m.data.data(), m.data.size());
  s.boolean(m.is_dense);
}

void encode_body(Sink& s, const Header& h, const r2::sensor_msgs::Imu& m) {
  encode_ros1_header(s, h);
  encode_ros1_quaternion(s, m.orientation);
  encode_ros1_covariance9(s, m.orientation_covariance);
  encode_ros1_vector3(s, m.angular_velocity);
  encode_ros1_covariance9(s, m.angular_velocity_covariance);
  encode_ros1_vector3(s, m.linear_acceleration);
  encode_ros1_covariance9(s, m.linear_acceleration_covariance);
}

void encode_body(Sink& s, const Header& h, const r2::nav_msgs::Odometry& m) {
  encode_ros1_header(s, h);
  s.string(m.child_frame_id, "child_frame_id");
  encode_ros1_vector3(s, m.pose.pose.position);
  encode_ros1_quaternion(s, m.pose.pose.orientation);
  encode_ros1_covariance36(s, m.pose.covariance);
  encode_ros1_twist_with_covariance(s, m.twist);
}

template <class Msg>
nk::Result<Frame> encode(const Header& h, const Msg& m) {
  Sink sizing;
  encode_body(sizing, h, m);
  if (sizing.error()) return *sizing.error();
  NK_TRY(const std::uint32_t body, wire_count(sizing.size(), "message body"));
  // Not zero-filled: every byte is written below, and clouds can be large. A large frame's storage
  // is a mapping that the next large frame (or received wind) reuses, so a stream of clouds does
  // not fault in fresh pages for each, and that the relay hands back once idle.
  const std::size_t size = 4 + std::size_t{body};
  auto storage = std::make_shared<nk_archive::AlignedBuffer>();
  std::uint8_t* out = storage->grow_uninit(size);
  std::memcpy(out, &body, 4);
  Sink writing(out + 4);
  encode_body(writing, h, m);
  return Frame{std::shared_ptr<const std::uint8_t[]>(std::move(storage), out), size};
}

}  // namespace

nk::Result<Header> to_ros1_header(const r2::std_msgs::Header& header) {
  // Refused rather than passed on: no valid stamp has one (nanoseconds stay below 10^9), and ROS1
  // readers that keep nanoseconds in a signed 32-bit field would see it negative.
  if (header.stamp.nanosec > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return nk::err("out of range integral type conversion attempted");
  }
  return Header{.seq = 0,
                .secs = static_cast<std::uint32_t>(header.stamp.sec),
                .nsecs = header.stamp.nanosec,
                .frame_id = header.frame_id};
}

nk::Result<std::uint32_t> wire_count(std::size_t n, std::string_view what) {
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    return nk::err("{} of {} does not fit the 32-bit count of ROS1", what, n);
  }
  return static_cast<std::uint32_t>(n);
}

nk::Result<Frame> encode_frame(const Header& h, const r2::sensor_msgs::PointCloud2& m) { return encode(h, m); }
nk::Result<Frame> encode_frame(const Header& h, const r2::sensor_msgs::Imu& m) { return encode(h, m); }
nk::Result<Frame> encode_frame(const Header& h, const r2::nav_msgs::Odometry& m) { return encode(h, m); }

}  // namespace nk_wind::ros1
