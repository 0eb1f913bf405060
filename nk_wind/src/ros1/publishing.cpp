#include <nk_wind/ros1/publishing.hpp>

#include <nk_log/log.hpp>

#include <type_traits>
#include <variant>

namespace nk_wind::ros1 {
namespace {

constexpr std::string_view kTarget = "ros1_relay";

}  // namespace

template <class Msg>
nk::Result<void> Publishing::publish_as(Ros1Kind kind, const std::string& topic, const Msg& msg) {
  const Ros1Type& type = ros1_type(kind);
  auto& map = publishers_[static_cast<std::size_t>(kind)];
  auto it = map.find(topic);
  if (it == map.end()) {
    NK_TRY(auto publisher, node_.advertise(topic, type));
    it = map.emplace(topic, std::move(publisher)).first;
  }
  // A message ROS1 cannot carry costs that message only, never the relay.
  auto header = to_ros1_header(msg.header);
  if (!header.ok()) {
    NK_ERROR(kTarget, "Skipped a {} on {}: {}", type.name, topic, header.error());
    return nk::ok();
  }
  if (!it->second->has_subscribers()) return nk::ok();
  auto frame = encode_frame(*header, msg);
  if (!frame.ok()) {
    NK_ERROR(kTarget, "Skipped a {} on {}: {}", type.name, topic, frame.error());
    return nk::ok();
  }
  return it->second->publish(*frame);
}

nk::Result<void> Publishing::publish_batch(const std::vector<nk_net::BagMsg>& batch) {
  for (const auto& msg : batch) NK_TRY_VOID(publish_message(msg));
  return nk::ok();
}

nk::Result<void> Publishing::publish_message(const nk_net::BagMsg& msg) {
  using S = nk_net::SensorTypeMapped;
  return std::visit(
      [&](const auto& body) -> nk::Result<void> {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, S::PointCloud2>) {
          NK_TRY_VOID(publish_as(Ros1Kind::PointCloud2, msg.topic, body));
          NK_DEBUG(kTarget, "published cloud");
        } else if constexpr (std::is_same_v<T, S::Imu>) {
          NK_TRY_VOID(publish_as(Ros1Kind::Imu, msg.topic, body));
        } else if constexpr (std::is_same_v<T, S::Odometry>) {
          NK_TRY_VOID(publish_as(Ros1Kind::Odometry, msg.topic, body));
          NK_DEBUG(kTarget, "published odom");
        } else if constexpr (std::is_same_v<T, S::Clock>) {
          NK_ERROR(kTarget, "Synthetic ROS2 /clock messages are not supported by ROS1 wind.");
        } else {
          static_assert(std::is_same_v<T, S::Any>);
          NK_ERROR(kTarget, "Any-Types are not supported for ROS1 due to different message encodings.");
        }
        return nk::ok();
      },
      msg.data.value);
}

}  // namespace nk_wind::ros1
