// The relay's ROS1 node on roscpp. roscpp keeps one node per process: `create_roscpp_node`
// succeeds at most once, and the node (with every publisher it made) must be dropped before the
// process ends its static destruction. Advertise and publish block the calling thread; roscpp's
// own threads do the networking, so no spinner is needed.
//
// Each subscriber of a publisher has a queue of kQueueSize frames in roscpp, which drops the oldest
// frame when a new one comes to a full queue. A publish therefore waits while a subscriber's queue
// is full, so that a subscriber that keeps up, even if it is slower for a moment, gets every frame.
// The wait is bounded per subscriber node, over all its topics: once publishing has waited
// `NodeOptions::slow_subscriber` in all for a node that has not caught up (emptied every queue it
// has) meanwhile, it is treated as ROS1 treats a slow subscriber (its oldest frames are dropped, one
// WARN line per such episode names the node) until it catches up, and the other subscribers go on
// at their own pace. Once the ship has ended (`Delivery::ship_ended`), a node that is not behind is
// waited for until the end's deadline instead. A wait also ends when the subscriber leaves, when the
// node shuts down (the publish then fails) or when `NodeOptions::stop` is cancelled (from then on
// nothing waits).
//
// A freshly advertised topic whose subscribers the master already lists reports `connecting()`
// until each of them that is alive has connected, at most for `NodeOptions::subscriber_wait`; the
// caller holds its messages back meanwhile (see Publishing) without holding up other topics.
#pragma once

#include <nk_async/cancellation.hpp>
#include <nk_common/result.hpp>
#include <nk_wind/ros1/publishing.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nk_wind::ros1 {

// The two failures after which the relay ends quietly with status 0.
enum class NodeUnavailable { MasterUnreachable, NoHostAddress };

using NodeStart = std::variant<std::unique_ptr<Ros1Node>, NodeUnavailable>;

// What became of the frames handed to roscpp, per subscriber node over every publisher of the
// node; read from any thread.
class Delivery {
 public:
  struct PerSubscriber {
    std::string node;
    std::size_t count = 0;
    bool operator==(const PerSubscriber&) const = default;
  };
  struct Reckoning {
    // Frames the drop-oldest rule took from a subscriber since the ship's end.
    std::vector<PerSubscriber> dropped;
    // Frames roscpp still holds for a connected subscriber (queued, or being written).
    std::vector<PerSubscriber> undelivered;
  };

  Delivery();
  // Frames roscpp still holds for a connected subscriber, counted once per subscriber.
  std::size_t held() const;
  // The ship has ended: drops are counted apart from here on, and until `deadline` publishing
  // waits for every subscriber that is not behind rather than for its allowance.
  void ship_ended(std::chrono::steady_clock::time_point deadline);
  // Per subscriber node that is still connected: its drops since `ship_ended` and what roscpp still
  // holds for it.
  Reckoning reckon() const;

  struct State;
  std::shared_ptr<State> state;
};

inline constexpr std::chrono::milliseconds kSubscriberWait{10000};

struct NodeOptions {
  // How long the master gets to answer before it counts as unreachable.
  std::chrono::milliseconds master_timeout{2000};
  // After a first advertisement of a topic with subscribers listed at the master: how long its
  // messages are held back at most for them to connect, so that the message that caused the
  // advertisement reaches them. Covers a few hundred topics advertised at once on a loaded master.
  std::chrono::milliseconds subscriber_wait{kSubscriberWait};
  // How long publishing waits in all for a subscriber node's full queues, while it does not catch
  // up, before its oldest frames are dropped.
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
