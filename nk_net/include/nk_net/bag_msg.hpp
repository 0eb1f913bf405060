// Recorded ROS 2 messages as the coordinator pushes them in wind: the message, its content and
// the quality of service it was recorded under.
#pragma once

#include <nk_archive/archive.hpp>
#include <ros2_types/msgs.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace nk_net {

struct QosTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  using archive_fields = nk_archive::Fields<&QosTime::sec, &QosTime::nsec>;
  bool operator==(const QosTime&) const = default;
};

struct QosProfile {
  std::string history;
  std::uint32_t depth = 0;
  std::string reliability;
  std::string durability;
  QosTime deadline;
  QosTime lifespan;
  std::string liveliness;
  QosTime liveliness_lease_duration;
  bool avoid_ros_namespace_conventions = false;
  using archive_fields =
      nk_archive::Fields<&QosProfile::history, &QosProfile::depth, &QosProfile::reliability, &QosProfile::durability,
                         &QosProfile::deadline, &QosProfile::lifespan, &QosProfile::liveliness,
                         &QosProfile::liveliness_lease_duration, &QosProfile::avoid_ros_namespace_conventions>;
  bool operator==(const QosProfile&) const = default;
};

// The recording quality of service of a topic (not the ship quality of service of nk_sea::net).
struct Qos {
  struct Preset0 {
    using archive_variant_fields = nk_archive::Fields<>;
    bool operator==(const Preset0&) const = default;
  };
  struct Preset1 {
    using archive_variant_fields = nk_archive::Fields<>;
    bool operator==(const Preset1&) const = default;
  };
  using Profile = QosProfile;

  std::variant<Preset0, Preset1, Profile> value;
  static constexpr auto archive_variant = &Qos::value;

  Qos() = default;
  template <class V>
    requires std::is_constructible_v<decltype(value), V&&>
  Qos(V&& v) : value(std::forward<V>(v)) {}
  bool operator==(const Qos&) const = default;
};

// The content of a recorded message.
struct SensorTypeMapped {
  using PointCloud2 = ros2_types::sensor_msgs::PointCloud2;
  using Imu = ros2_types::sensor_msgs::Imu;
  using Odometry = ros2_types::nav_msgs::Odometry;
  using Clock = ros2_types::rosgraph_msgs::Clock;
  // The raw serialised message of any other type.
  struct Any {
    nk::SharedBytes bytes;
    using archive_variant_fields = nk_archive::Fields<&Any::bytes>;
    bool operator==(const Any&) const = default;
  };

  std::variant<PointCloud2, Imu, Odometry, Clock, Any> value;
  static constexpr auto archive_variant = &SensorTypeMapped::value;

  SensorTypeMapped() = default;
  template <class V>
    requires std::is_constructible_v<decltype(value), V&&>
  SensorTypeMapped(V&& v) : value(std::forward<V>(v)) {}
  bool operator==(const SensorTypeMapped&) const = default;
};

// One recorded ROS 2 message.
struct BagMsg {
  std::string topic;
  std::string msg_type;
  std::optional<std::string> extra;
  SensorTypeMapped data;
  std::optional<Qos> qos;
  using archive_fields =
      nk_archive::Fields<&BagMsg::topic, &BagMsg::msg_type, &BagMsg::extra, &BagMsg::data, &BagMsg::qos>;
  bool operator==(const BagMsg&) const = default;
};

}  // namespace nk_net
