// What the tests against a real ROS1 master share: recorded messages to publish, the line that
// listener.py prints for each of them, and a fixture that starts rosmaster on a free port with the
// ROS files of every process in a directory of its own.
#pragma once

#include <nk_net/bag_msg.hpp>
#include <nk_wind/ros1/master.hpp>

#include <nk_testing/child.hpp>
#include <nk_testing/port.hpp>
#include <nk_testing/wait.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace nk_wind::ros1::testing {

using namespace std::chrono_literals;

namespace r2 = ros2_types;

// --- the listener's line format -------------------------------------------------------------

inline std::string hex(const void* p, std::size_t n) {
  // Each byte becomes two lowercase digits, high half first, so n bytes give 2n characters; for
  // example the byte 0xA7 gives 10 → 'a', then 7 → '7', so "a7".
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = static_cast<const std::uint8_t*>(p)[i];
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}
inline std::string d(double v) { return hex(&v, sizeof v); }
// Writing a string as hex keeps it one space-free token even when it holds spaces or non-ASCII
// text such as "caméra_ñ"; an empty string gives an empty token, so "frame_id=" stands alone.
inline std::string text(const std::string& s) { return hex(s.data(), s.size()); }

// The reflected CRC-32 with polynomial 0xEDB88320, starting from all ones and inverted at the end,
// as zlib computes it; expected() uses it for point cloud data longer than 64 bytes.
inline std::uint32_t crc32(std::span<const std::uint8_t> data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t b : data) {
    c ^= b;
    // 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // xored in only for odd values, without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

inline void add(std::vector<std::string>& out, std::initializer_list<std::string> items) {
  out.insert(out.end(), items);
}
template <class V>
void xyz(std::vector<std::string>& out, const V& v) {
  add(out, {d(v.x), d(v.y), d(v.z)});
}
inline void quat(std::vector<std::string>& out, const r2::geometry_msgs::Quaternion& q) {
  add(out, {d(q.x), d(q.y), d(q.z), d(q.w)});
}
template <std::size_t N>
void floats(std::vector<std::string>& out, const std::array<double, N>& a) {
  for (double v : a) out.push_back(d(v));
}
// What a ROS1 subscriber must see: seq 0, the 32 bits of sec, nanosec as it is.
inline void header(std::vector<std::string>& out, const r2::std_msgs::Header& h) {
  // seq is always 0, and sec is cast to 32 unsigned bits, so a negative second wraps; for example
  // sec -7 prints as secs=4294967289 (2^32 - 7).
  add(out, {"seq=0", fmt::format("secs={}", static_cast<std::uint32_t>(h.stamp.sec)),
            fmt::format("nsecs={}", h.stamp.nanosec), "frame_id=" + text(h.frame_id)});
}

// The line is the topic followed by space-separated fields in message order; a value that is none
// of the three handled types yields the topic alone.
inline std::string expected(const std::string& topic, const nk_net::SensorTypeMapped& data) {
  std::vector<std::string> out{topic};
  if (const auto* m = std::get_if<r2::sensor_msgs::PointCloud2>(&data.value)) {
    header(out, m->header);
    add(out, {fmt::format("height={}", m->height), fmt::format("width={}", m->width),
              fmt::format("fields={}", m->fields.size())});
    for (const auto& f : m->fields) {
      add(out, {text(f.name), std::to_string(f.offset), std::to_string(f.datatype), std::to_string(f.count)});
    }
    // Data of up to 64 bytes is printed whole; longer data gives its length and CRC. A 3-point
    // cloud (48 bytes) prints 96 hex digits, while 262144 points give "len:4194304:crc:" and eight
    // hex digits.
    add(out, {fmt::format("is_bigendian={}", int{m->is_bigendian}), fmt::format("point_step={}", m->point_step),
              fmt::format("row_step={}", m->row_step),
              "data=" + (m->data.size() <= 64 ? hex(m->data.data(), m->data.size())
                                              : fmt::format("len:{}:crc:{:08x}", m->data.size(), crc32(m->data))),
              fmt::format("is_dense={}", int{m->is_dense})});
  } else if (const auto* m = std::get_if<r2::sensor_msgs::Imu>(&data.value)) {
    header(out, m->header);
    quat(out, m->orientation);
    floats(out, m->orientation_covariance);
    xyz(out, m->angular_velocity);
    floats(out, m->angular_velocity_covariance);
    xyz(out, m->linear_acceleration);
    floats(out, m->linear_acceleration_covariance);
  } else if (const auto* m = std::get_if<r2::nav_msgs::Odometry>(&data.value)) {
    header(out, m->header);
    out.push_back("child=" + text(m->child_frame_id));
    xyz(out, m->pose.pose.position);
    quat(out, m->pose.pose.orientation);
    floats(out, m->pose.covariance);
    xyz(out, m->twist.twist.linear);
    xyz(out, m->twist.twist.angular);
    floats(out, m->twist.covariance);
  }
  return fmt::format("{}", fmt::join(out, " "));
}

// --- messages ---------------------------------------------------------------------------------

template <std::size_t N>
std::array<double, N> ramp(double start) {
  std::array<double, N> a;
  // Steps of 0.125 are exact in binary; ramp<9>(1) gives 1, 1.125, …, 2.
  for (std::size_t i = 0; i < N; ++i) a[i] = start + 0.125 * static_cast<double>(i);
  return a;
}

inline nk_net::BagMsg bag(std::string topic, nk_net::SensorTypeMapped data) {
  nk_net::BagMsg m;
  m.topic = std::move(topic);
  m.data = std::move(data);
  return m;
}

inline nk_net::BagMsg cloud(std::size_t points, std::int32_t sec, std::string frame_id) {
  r2::sensor_msgs::PointCloud2 c;
  // 999999999 is the largest valid nanosec and stays below 2^31, so wanted_lines still counts the
  // cloud as carried.
  c.header.stamp = {.sec = sec, .nanosec = 999999999};
  c.header.frame_id = std::move(frame_id);
  c.height = 1;
  c.width = static_cast<std::uint32_t>(points);
  c.fields = {{.name = "x", .offset = 0, .datatype = r2::sensor_msgs::PointField::FLOAT32, .count = 1},
              {.name = "y", .offset = 4, .datatype = r2::sensor_msgs::PointField::FLOAT32, .count = 1},
              {.name = "z", .offset = 8, .datatype = r2::sensor_msgs::PointField::FLOAT32, .count = 1},
              {.name = "intensity", .offset = 12, .datatype = r2::sensor_msgs::PointField::UINT8, .count = 1}};
  c.point_step = 16;
  // Each point takes 16 bytes: float32 x, y and z at offsets 0, 4 and 8 and a uint8 intensity at
  // 12, so row_step and the data length are 16 × points, and 0 points give empty data.
  c.row_step = static_cast<std::uint32_t>(16 * points);
  c.data.resize(16 * points);
  // The i >> 9 term shifts the byte pattern every 512 bytes, so it does not simply repeat every
  // 256 bytes.
  for (std::size_t i = 0; i < c.data.size(); ++i) c.data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
  c.is_dense = true;
  return bag("/points", c);
}

inline nk_net::BagMsg imu(std::int32_t sec, std::uint32_t nanosec) {
  r2::sensor_msgs::Imu m;
  // A nanosec of 0x80000000 or more makes wanted_lines skip this message.
  m.header.stamp = {.sec = sec, .nanosec = nanosec};
  m.header.frame_id = "imu_link";
  m.orientation = {.x = 0.1, .y = -0.2, .z = 0.3, .w = 0.9};
  m.orientation_covariance = ramp<9>(1);
  // 1e-300 and -0.0 have bytes that differ from a plain zero, so a lossy conversion would change
  // the printed hex.
  m.angular_velocity = {.x = 1e-300, .y = -0.0, .z = 3.5};
  m.angular_velocity_covariance = ramp<9>(-5);
  m.linear_acceleration = {.x = 0, .y = 0, .z = 9.81};
  // 1e9 plus multiples of 0.125 is still exact in a double, so the ramp stays exact.
  m.linear_acceleration_covariance = ramp<9>(1e9);
  return bag("/imu", m);
}

inline nk_net::BagMsg odom() {
  r2::nav_msgs::Odometry m;
  // 1700000000 fits in 32 bits, so the secs field shows it unchanged.
  m.header.stamp = {.sec = 1700000000, .nanosec = 5};
  m.header.frame_id = "odom";
  m.child_frame_id = "base_link";
  m.pose.pose.position = {.x = 1, .y = 2, .z = 3};
  m.pose.pose.orientation = {.x = 0, .y = 0, .z = 0.7071, .w = 0.7071};
  m.pose.covariance = ramp<36>(100);
  m.twist.twist.linear = {.x = 0.5, .y = 0, .z = 0};
  m.twist.twist.angular = {.x = 0, .y = 0, .z = -0.25};
  m.twist.covariance = ramp<36>(200);
  return bag("/odom", m);
}

// The lines listener.py must print for `batches`, by topic: every message ROS1 can carry (not a
// Clock, not a raw payload, no header nanosec of 2^31 or more).
inline std::map<std::string, std::vector<std::string>> wanted_lines(
    std::initializer_list<const std::vector<nk_net::BagMsg>*> batches) {
  std::map<std::string, std::vector<std::string>> want;
  for (const auto* batch : batches) {
    for (const auto& m : *batch) {
      // A value without a header member (a Clock, a raw payload) is never carried; one with a
      // header is carried only when its nanosec is below 2^31.
      const bool carried = std::visit(
          [](const auto& v) {
            if constexpr (requires { v.header; }) return v.header.stamp.nanosec < 0x80000000u;
            return false;
          },
          m.data.value);
      // Lines keep batch order within each topic, which is the order the listener must print them.
      if (carried) want[m.topic].push_back(expected(m.topic, m.data));
    }
  }
  return want;
}

// What listener.py printed: message lines by topic, and its verdict on each topic's definition.
struct ListenerLines {
  std::map<std::string, std::vector<std::string>> by_topic;
  std::map<std::string, std::string> definitions;
  // Empty also when `messages` is 0, since the loop never reads.
  std::string missing;  // why fewer messages came than expected; empty when all came
};

// Reads until `messages` message lines have come or one deadline shared by all reads passes;
// "definition" lines do not count toward `messages`.
inline ListenerLines read_listener(nk_testing::Child& listener, std::size_t messages, std::chrono::milliseconds limit) {
  ListenerLines out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (std::size_t n = 0; n < messages;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamping to zero makes an expired deadline a read that does not wait, rather than a negative
    // wait.
    auto l = listener.read_line(std::max(left, std::chrono::milliseconds(0)));
    if (!l) {
      out.missing = fmt::format("received {} of {} messages", n, messages);
      break;
    }
    if (l->starts_with("definition ")) {
      // After the 11 characters of "definition ", the first word is the topic and the rest of the
      // line is the verdict.
      const auto rest = l->substr(11);
      out.definitions[rest.substr(0, rest.find(' '))] = rest.substr(rest.find(' ') + 1);
      continue;
    }
    // Message lines are keyed by their first word, the topic, and stored whole, so they compare
    // directly with expected().
    out.by_topic[l->substr(0, l->find(' '))].push_back(*l);
    ++n;
  }
  return out;
}

inline std::size_t count_lines(const std::map<std::string, std::vector<std::string>>& by_topic) {
  std::size_t n = 0;
  for (const auto& [topic, lines] : by_topic) n += lines.size();
  return n;
}

// Every process of a case gets its ROS files in a directory of its own and announces 127.0.0.1.
class RosWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is named after the process id, so separate test processes do not share ROS
    // files, while every case in one process reuses and then removes the same path.
    home_ = std::filesystem::temp_directory_path() / fmt::format("nk_wind_ros_{}", ::getpid());
    std::filesystem::create_directories(home_);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  // For this process, once it runs inside its namespace.
  void use_ros_env() const {
    ::setenv("ROS_IP", "127.0.0.1", 1);
    ::unsetenv("ROS_HOSTNAME");
    ::setenv("ROS_HOME", home_.c_str(), 1);
    ::setenv("ROS_LOG_DIR", home_.c_str(), 1);
  }
  // Starts rosmaster on `port` (a free one when 0) and waits until it answers; its URI goes into
  // `master_uri_`.
  nk_testing::Child start_master(std::uint16_t port = 0) {
    if (port == 0) port = nk_testing::free_port();
    // master_uri_ and port_ are set before the master starts, so child_env and start_listener
    // reuse the same port.
    master_uri_ = fmt::format("http://127.0.0.1:{}", port);
    port_ = port;
    nk_testing::Child master({"/usr/bin/python3", "/usr/bin/rosmaster", "--core", "-p", std::to_string(port)},
                             child_env(port));
    const bool up =
        nk_testing::wait_until([&] { return master_answers({.host = "127.0.0.1", .port = port}, 500ms); }, 20s);
    if (!up) throw std::runtime_error("rosmaster never answered");
    return master;
  }
  // listener.py on /points, /imu and /odom (or on `topics`, as TOPIC=TYPE), once the master lists
  // its subscriptions; it sleeps `delay` before each message's line. Its node is `name`.
  nk_testing::Child start_listener(std::chrono::milliseconds delay = 0ms, const std::string& name = "nerok_listener",
                                   std::vector<std::string> topics = {"/points=sensor_msgs/PointCloud2",
                                                                      "/imu=sensor_msgs/Imu",
                                                                      "/odom=nav_msgs/Odometry"}) const {
    // The delay goes as fractional seconds; 20ms gives --delay=0.02.
    std::vector<std::string> argv{"/usr/bin/python3", NK_WIND_LISTENER,
                                  fmt::format("--delay={}", std::chrono::duration<double>(delay).count()),
                                  "--name=" + name};
    argv.insert(argv.end(), topics.begin(), topics.end());
    nk_testing::Child listener(argv, child_env(port_));
    // Waiting for "ready" means the subscriptions are registered before any publishing begins.
    if (!listener.expect_line("ready", 30s)) throw std::runtime_error("the rospy subscriber never registered");
    return listener;
  }
  nk_testing::ChildOptions child_env(std::uint16_t port) const {
    // ROS_MASTER_URI must stay the first entry of set_env: start_relay in relay_world.hpp drops
    // set_env.begin() to leave it unset.
    return {.unset_env = {"ROS_HOSTNAME"},
            .set_env = {{"ROS_MASTER_URI", fmt::format("http://127.0.0.1:{}", port)},
                        {"ROS_IP", "127.0.0.1"},
                        {"ROS_HOME", home_.string()},
                        {"ROS_LOG_DIR", home_.string()}}};
  }
  std::filesystem::path home_;
  std::string master_uri_;
  // Stays 0 until start_master runs, so a listener started earlier would point at port 0.
  std::uint16_t port_ = 0;
};

}  // namespace nk_wind::ros1::testing
