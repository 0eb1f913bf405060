#include <nk_wind/ros1/publishing.hpp>

#include <nk_log/log.hpp>

#include <chrono>
#include <thread>
#include <type_traits>
#include <variant>

namespace nk_wind::ros1 {
namespace {

constexpr std::string_view kTarget = "ros1_relay";

// How often a topic whose held messages fill its queue looks again whether its subscribers have
// connected; the client library signals no such event.
constexpr std::chrono::milliseconds kConnectPoll{5};

}  // namespace

template <class Msg>
nk::Result<Publishing::Outcome> Publishing::publish_as(Ros1Kind kind, const std::string& topic, const Msg& msg) {
  const Ros1Type& type = ros1_type(kind);
  auto& map = publishers_[static_cast<std::size_t>(kind)];
  auto it = map.find(topic);
  if (it == map.end()) {
    auto& refused = refused_[static_cast<std::size_t>(kind)];
    auto known = refused.find(topic);
    if (known != refused.end()) {
      NK_ERROR(kTarget, "Skipped a {} on {}: {}", type.name, topic, known->second);
      return Outcome::Skipped;
    }
    auto publisher = node_.advertise(topic, type);
    if (!publisher) {
      if (publisher.error().is(nk::ErrorKind::Closed)) return std::move(publisher).error();
      // A topic name or type the client library refuses costs that topic's messages only.
      NK_ERROR(kTarget, "Skipped a {} on {}: {}", type.name, topic, publisher.error());
      refused.emplace(topic, publisher.error().message);
      return Outcome::Skipped;
    }
    it = map.emplace(topic, Topic{.publisher = std::move(publisher).value(), .held = {}}).first;
  }
  Topic& entry = it->second;
  // A message ROS1 cannot carry costs that message only, never the relay.
  auto header = to_ros1_header(msg.header);
  if (!header.ok()) {
    NK_ERROR(kTarget, "Skipped a {} on {}: {}", type.name, topic, header.error());
    return Outcome::Skipped;
  }
  const bool holding = !entry.held.empty() || entry.publisher->connecting();
  if (!holding && !entry.publisher->has_subscribers()) return Outcome::Sent;
  auto frame = encode_frame(*header, msg);
  if (!frame.ok()) {
    NK_ERROR(kTarget, "Skipped a {} on {}: {}", type.name, topic, frame.error());
    return Outcome::Skipped;
  }
  if (!holding) {
    NK_TRY_VOID(entry.publisher->publish(*frame));
    return Outcome::Sent;
  }
  entry.held.push_back(std::move(*frame));
  if (entry.held.size() >= kQueueSize) {
    // A full queue's worth held back: this topic now waits for its subscribers (within their
    // bound) rather than hold more.
    while (entry.publisher->connecting()) std::this_thread::sleep_for(kConnectPoll);
    NK_TRY_VOID(release(entry));
  }
  return Outcome::Sent;
}

nk::Result<void> Publishing::release(Topic& topic) {
  std::vector<Frame> held = std::move(topic.held);
  topic.held.clear();
  if (!topic.publisher->has_subscribers()) return nk::ok();
  for (const Frame& frame : held) NK_TRY_VOID(topic.publisher->publish(frame));
  return nk::ok();
}

bool Publishing::holding() const {
  for (const auto& map : publishers_) {
    for (const auto& [name, topic] : map) {
      if (!topic.held.empty()) return true;
    }
  }
  return false;
}

nk::Result<void> Publishing::release_held(bool all) {
  for (auto& map : publishers_) {
    for (auto& [name, topic] : map) {
      if (topic.held.empty()) continue;
      if (all) {
        while (topic.publisher->connecting()) std::this_thread::sleep_for(kConnectPoll);
      } else if (topic.publisher->connecting()) {
        continue;
      }
      NK_TRY_VOID(release(topic));
    }
  }
  return nk::ok();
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
          NK_TRY(const Outcome outcome, publish_as(Ros1Kind::PointCloud2, msg.topic, body));
          if (outcome == Outcome::Sent) NK_DEBUG(kTarget, "published cloud");
        } else if constexpr (std::is_same_v<T, S::Imu>) {
          NK_TRY_VOID(publish_as(Ros1Kind::Imu, msg.topic, body));
        } else if constexpr (std::is_same_v<T, S::Odometry>) {
          NK_TRY(const Outcome outcome, publish_as(Ros1Kind::Odometry, msg.topic, body));
          if (outcome == Outcome::Sent) NK_DEBUG(kTarget, "published odom");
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
