// A fake ROS1 client library for tests of the publishing logic: it records what it is asked to
// do, and like roscpp can refuse a second type on a topic. Also small recorded messages.
#pragma once

#include <nk_net/bag_msg.hpp>
#include <nk_wind/ros1/publishing.hpp>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nk_wind::ros1::testing {

using nk_net::BagMsg;
namespace r2 = ros2_types;

struct FakeSettings {
  bool subscribers = true;
  bool one_type_per_topic = false;  // roscpp's rule within one node
  bool publish_fails = false;
  bool node_gone = false;  // advertise fails as on a node that is shut down
  // How many times each new publisher reports its listed subscribers as still connecting.
  int connecting_checks = 0;
  // How many subscribers the master lists for each new topic.
  std::size_t listed = 0;
};

class FakeNode : public Ros1Node {
 public:
  explicit FakeNode(FakeSettings s) : settings_(s) {}

  nk::Result<std::unique_ptr<Ros1Publisher>> advertise(std::string_view topic, const Ros1Type& type) override {
    events.push_back(fmt::format("advertise {} {}", topic, type.name));
    if (settings_.node_gone) return nk::err_of(nk::ErrorKind::Closed, "the node is shut down");
    auto [it, fresh] = types_.emplace(std::string(topic), type.name);
    if (!fresh && settings_.one_type_per_topic && it->second != type.name) {
      return nk::err("topic {} is already advertised as {}", topic, it->second);
    }
    return std::unique_ptr<Ros1Publisher>(std::make_unique<Pub>(*this, std::string(topic)));
  }

  std::vector<std::string> events;

 private:
  class Pub : public Ros1Publisher {
   public:
    Pub(FakeNode& node, std::string topic)
        : node_(node), topic_(std::move(topic)), connecting_(node.settings_.connecting_checks) {}
    bool has_subscribers() const override { return node_.settings_.subscribers; }
    bool connecting() const override { return connecting_ > 0 && connecting_-- > 0; }
    std::size_t listed_subscribers() const override { return node_.settings_.listed; }
    nk::Result<void> publish(const Frame& frame) override {
      node_.events.push_back(fmt::format("publish {} {} bytes", topic_, frame.size));
      if (node_.settings_.publish_fails) return nk::err("connection reset");
      return nk::ok();
    }

   private:
    FakeNode& node_;
    std::string topic_;
    mutable int connecting_;
  };

  FakeSettings settings_;
  std::map<std::string, std::string_view> types_;
};

inline BagMsg bag(std::string topic, nk_net::SensorTypeMapped data) {
  BagMsg m;
  m.topic = std::move(topic);
  m.msg_type = "ignored";
  m.data = std::move(data);
  return m;
}

inline BagMsg cloud(std::string topic) {
  r2::sensor_msgs::PointCloud2 c;
  c.header.frame_id = "lidar";
  c.data = {1, 2, 3};
  return bag(std::move(topic), c);
}
inline BagMsg cloud_at(std::string topic, std::uint32_t nanosec) {
  r2::sensor_msgs::PointCloud2 c;
  c.header.stamp.nanosec = nanosec;
  c.header.frame_id = "lidar";
  c.data = {1, 2, 3};
  return bag(std::move(topic), c);
}
inline BagMsg imu(std::string topic, std::uint32_t nanosec = 0) {
  r2::sensor_msgs::Imu i;
  i.header.stamp.nanosec = nanosec;
  return bag(std::move(topic), i);
}
inline BagMsg odom(std::string topic) { return bag(std::move(topic), r2::nav_msgs::Odometry{}); }
inline BagMsg clock() { return bag("/clock", r2::rosgraph_msgs::Clock{}); }
inline BagMsg any() { return bag("/raw", nk_net::SensorTypeMapped::Any{{1, 2}}); }

}  // namespace nk_wind::ros1::testing
