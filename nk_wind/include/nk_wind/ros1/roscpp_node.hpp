// The relay's ROS1 node on roscpp. roscpp keeps one node per process: `create_roscpp_node`
// succeeds at most once, and the node (with every publisher it made) must be dropped before the
// process ends its static destruction. Advertise and publish block the calling thread; roscpp's
// own threads do the networking, so no spinner is needed.
//
// Each subscriber of a publisher has a queue of kQueueSize frames in roscpp, which drops the oldest
// frame when a new one comes to a full queue. A publish therefore waits while a subscriber's queue
// is full, so that a subscriber that keeps up, even if it is slower for a moment, gets every frame.
// The wait is bounded: once publishing has waited `NodeOptions::slow_subscriber` in all for a
// subscriber that has not caught up (emptied its queue) meanwhile, it is treated as ROS1 treats a
// slow subscriber (its oldest frames are dropped, one WARN line per such episode names the topic and
// the subscriber) until it catches up, and the other subscribers go on at their own pace. The wait also ends when the
// subscriber leaves, when the node shuts down (the publish then fails) or when `NodeOptions::stop` is cancelled (from
// then on nothing waits).
//
// A freshly advertised topic whose subscribers the master already lists reports `connecting()`
// until they have connected, at most for `NodeOptions::subscriber_wait`; the caller holds its
// messages back meanwhile (see Publishing) without holding up other topics.
#pragma once

#include <nk_async/cancellation.hpp>
#include <nk_common/result.hpp>
#include <nk_wind/ros1/publishing.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <variant>

namespace nk_wind::ros1 {

// The two failures after which the relay ends quietly with status 0.
enum class NodeUnavailable { MasterUnreachable, NoHostAddress };

using NodeStart = std::variant<std::unique_ptr<Ros1Node>, NodeUnavailable>;

// What became of the frames handed to roscpp, over every publisher of the node; read from any
// thread.
struct Delivery {
  // Frames roscpp still holds for a connected subscriber (queued, or being written), counted once
  // per subscriber.
  std::atomic<std::size_t> held{0};
  // Frames a subscriber lost because it stayed behind (see above), counted per subscriber.
  std::atomic<std::size_t> dropped{0};
};

struct NodeOptions {
  // How long the master gets to answer before it counts as unreachable.
  std::chrono::milliseconds master_timeout{2000};
  // After a first advertisement of a topic with subscribers listed at the master: how long its
  // messages are held back for them to connect, so that the message that caused the
  // advertisement reaches them.
  std::chrono::milliseconds subscriber_wait{1000};
  // How long publishing waits in all for a subscriber's full queue, while it does not catch up,
  // before its oldest frames are dropped.
  std::chrono::milliseconds slow_subscriber{1000};
  // Whether a publish waits for room (above). Without it the node publishes like a plain roscpp
  // publisher: publish returns at once and a subscriber that is behind loses frames.
  bool wait_for_room = true;
  // Ends every wait for room, now and later.
  nk::async::CancellationToken stop;
  std::shared_ptr<Delivery> delivery = std::make_shared<Delivery>();
};

// Checks the master URI (an error of kind Invalid), the node's own address and the master, then
// creates the node `name` registered at `master_uri`. Any other refusal of roscpp is an error. Once
// the node is shut down, advertise and publish fail with an error of kind Closed.
[[nodiscard]] nk::Result<NodeStart> create_roscpp_node(std::string_view master_uri, std::string_view name,
                                                       NodeOptions options = {});

// Shuts roscpp down from any thread, so that a call waiting inside it (an advertisement that
// retries an absent master for ever) returns. Blocks while roscpp tells the master it leaves.
void shut_down_roscpp();

}  // namespace nk_wind::ros1
