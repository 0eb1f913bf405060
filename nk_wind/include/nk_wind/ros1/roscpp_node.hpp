// The relay's ROS1 node on roscpp. roscpp keeps one node per process: `create_roscpp_node`
// succeeds at most once, and the node (with every publisher it made) must be dropped before the
// process ends its static destruction. Advertise and publish block the calling thread; roscpp's
// own threads do the networking, so no spinner is needed.
//
// roscpp drops the oldest queued frame of a subscriber whose queue (kQueueSize frames) is full. A
// publish therefore waits while kQueueSize frames of its publisher are still held by roscpp
// (queued for a subscriber or being written), so that a subscriber that keeps reading, however
// slowly, gets every frame. The wait ends when room is made, when no subscriber is left, when the
// node shuts down (the publish then fails) or when `NodeOptions::stop` is cancelled (from then on
// publishing no longer waits, and roscpp may drop frames of a subscriber that is behind).
#pragma once

#include <nk_async/cancellation.hpp>
#include <nk_common/result.hpp>
#include <nk_wind/ros1/publishing.hpp>

#include <chrono>
#include <memory>
#include <string_view>
#include <variant>

namespace nk_wind::ros1 {

// The two failures after which the relay ends quietly with status 0.
enum class NodeUnavailable { MasterUnreachable, NoHostAddress };

using NodeStart = std::variant<std::unique_ptr<Ros1Node>, NodeUnavailable>;

struct NodeOptions {
  // How long the master gets to answer before it counts as unreachable.
  std::chrono::milliseconds master_timeout{2000};
  // After a first advertisement of a topic with subscribers listed at the master: how long to wait
  // for them to connect, so that the message that caused the advertisement reaches them.
  std::chrono::milliseconds subscriber_wait{1000};
  // Whether a publish waits for room (above). Without it the node publishes like a plain roscpp
  // publisher: publish returns at once and a subscriber that is behind loses frames.
  bool wait_for_room = true;
  // Ends every wait for room, now and later; the relay cancels it when its ship shuts down.
  nk::async::CancellationToken stop;
};

// Checks the master URI (an error of kind Invalid), the node's own address and the master, then
// creates the node `name` registered at `master_uri`. Any other refusal of roscpp is an error.
[[nodiscard]] nk::Result<NodeStart> create_roscpp_node(std::string_view master_uri, std::string_view name,
                                                       NodeOptions options = {});

}  // namespace nk_wind::ros1
