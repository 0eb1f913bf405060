#include <nk_wind/ros1/publishing.hpp>

#include <nk_log/log.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

namespace nk_wind::ros1 {
namespace {

constexpr std::string_view kTarget = "ros1_relay";

// How often the end of a run looks again whether the subscribers of a topic that holds messages
// have connected; the client library signals no such event.
constexpr std::chrono::milliseconds kConnectPoll{5};

}  // namespace

void Publishing::skipped(const Ros1Type& type, const std::string& topic, const std::string& reason) {
  const std::size_t n = ++skipped_[{type.name, topic, reason}];
  if (n == 1) {
    NK_ERROR(kTarget, "Skipped a {} on {}: {}", type.name, topic, reason);
    return;
  }
  // Each time the count reaches a power of ten from 100 on.
  std::size_t p = 100;
  while (p < n && p <= std::numeric_limits<std::size_t>::max() / 10) p *= 10;
  if (p == n) NK_WARN(kTarget, "Skipped {} messages of type {} on {} so far: {}", n, type.name, topic, reason);
}

void Publishing::report_skipped() const {
  for (const auto& [key, n] : skipped_) {
    const auto& [type, topic, reason] = key;
    if (n > 1) NK_WARN(kTarget, "Skipped {} messages of type {} on {} in all: {}", n, type, topic, reason);
  }
}

template <class Msg>
nk::Result<Publishing::Outcome> Publishing::publish_as(Ros1Kind kind, const std::string& topic, const Msg& msg) {
  const Ros1Type& type = ros1_type(kind);
  auto& map = publishers_[static_cast<std::size_t>(kind)];
  auto it = map.find(topic);
  if (it == map.end()) {
    auto& refused = refused_[static_cast<std::size_t>(kind)];
    auto known = refused.find(topic);
    if (known != refused.end()) {
      skipped(type, topic, known->second);
      return Outcome::Skipped;
    }
    auto publisher = node_.advertise(topic, type);
    if (!publisher) {
      if (publisher.error().is(nk::ErrorKind::Closed)) return std::move(publisher).error();
      // A topic name or type the client library refuses costs that topic's messages only.
      auto reason = refused.emplace(topic, publisher.error().message).first->second;
      skipped(type, topic, reason);
      return Outcome::Skipped;
    }
    it = map.emplace(topic, Topic{.publisher = std::move(publisher).value(), .held = {}}).first;
  }
  Topic& entry = it->second;
  // A message ROS1 cannot carry costs that message only, never the relay.
  auto header = to_ros1_header(msg.header);
  if (!header.ok()) {
    skipped(type, topic, header.error().message);
    return Outcome::Skipped;
  }
  const bool holding = !entry.held.empty() || entry.held_dropped > 0 || entry.publisher->connecting();
  if (!holding && !entry.publisher->has_subscribers()) return Outcome::Sent;
  auto frame = encode_frame(*header, msg);
  if (!frame.ok()) {
    skipped(type, topic, frame.error().message);
    return Outcome::Skipped;
  }
  if (!holding) {
    NK_TRY_VOID(entry.publisher->publish(*frame));
    return Outcome::Sent;
  }
  if (!entry.publisher->connecting()) {
    // The subscribers have connected meanwhile: what is held goes first, then this one.
    NK_TRY_VOID(release(topic, entry));
    if (entry.publisher->has_subscribers()) NK_TRY_VOID(entry.publisher->publish(*frame));
    return Outcome::Sent;
  }
  // Held back without waiting: beyond the bound the topic drops its oldest, as a full queue of
  // ROS1 would, or this one when it holds nothing.
  const std::size_t cost = frame->size + kHeldOverhead;
  while (!entry.held.empty() && held_bytes_ + cost > held_budget_) {
    const std::size_t oldest = entry.held.front().size + kHeldOverhead;
    entry.held_bytes -= oldest;
    held_bytes_ -= oldest;
    entry.held.pop_front();
    ++entry.held_dropped;
  }
  if (held_bytes_ + cost > held_budget_) {
    ++entry.held_dropped;
    return Outcome::Sent;
  }
  entry.held_bytes += cost;
  held_bytes_ += cost;
  entry.held.push_back(std::move(*frame));
  return Outcome::Sent;
}

nk::Result<void> Publishing::release(const std::string& name, Topic& topic) {
  std::deque<Frame> held = std::move(topic.held);
  topic.held.clear();
  held_bytes_ -= std::exchange(topic.held_bytes, 0);
  const std::size_t dropped = std::exchange(topic.held_dropped, 0);
  const std::size_t listed = topic.publisher->listed_subscribers();
  const std::size_t connected = topic.publisher->listed_connected();
  // What a listed subscriber that has not connected missed: everything held; the others only what
  // a full hold dropped.
  const std::size_t missed = connected < listed ? held.size() + dropped : dropped;
  if (missed > 0) {
    NK_WARN(kTarget, "Dropped {} messages of {} held for its listed subscribers ({} of {} connected)", missed, name,
            connected, listed);
  }
  if (!topic.publisher->has_subscribers()) return nk::ok();
  for (const Frame& frame : held) NK_TRY_VOID(topic.publisher->publish(frame));
  return nk::ok();
}

bool Publishing::holding() const {
  for (const auto& map : publishers_) {
    for (const auto& [name, topic] : map) {
      if (!topic.held.empty() || topic.held_dropped > 0) return true;
    }
  }
  return false;
}

nk::Result<void> Publishing::release_held(bool all) {
  for (auto& map : publishers_) {
    for (auto& [name, topic] : map) {
      if (topic.held.empty() && topic.held_dropped == 0) continue;
      if (all) {
        while (topic.publisher->connecting()) std::this_thread::sleep_for(kConnectPoll);
      } else if (topic.publisher->connecting()) {
        continue;
      }
      NK_TRY_VOID(release(name, topic));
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
