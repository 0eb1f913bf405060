// Publishing recorded wind batches on ROS1: one publisher per (topic, type), advertised on first
// use and kept, each message encoded only when a subscriber is connected.
//
// A topic that has just been advertised while the master lists subscribers for it keeps its
// messages back until they have connected (`Ros1Publisher::connecting`), so that its first
// messages reach them; meanwhile the other topics and batches go on, whatever is held. What all
// topics hold together is bounded (kHeldBytes by default, each message counted with its frame and
// kHeldOverhead): a message beyond it drops the oldest its topic holds, as a full ROS1 queue does,
// or itself when its topic holds nothing. A topic is not bounded by a message count of its own: a
// fast stream that starts before its subscribers have connected would otherwise lose its first
// messages, which a wind batch acknowledged and queued in memory would not. What the listed
// subscribers did not get is counted in one WARN line per topic.
//
// A message that cannot go out (a topic or type the client library refuses, a stamp ROS1 cannot
// carry) is skipped with one ERROR line per topic, type and reason; the skipped messages are
// counted, in a WARN line each time the count reaches a power of ten from 100 on, and in one line
// per topic at the end (`report_skipped`).
//
// The client library is reached through `Ros1Node` and `Ros1Publisher`, so this logic runs
// against roscpp in the relay and against a fake in tests. Not thread-safe: one caller at a time.
#pragma once

#include <nk_common/result.hpp>
#include <nk_net/bag_msg.hpp>
#include <nk_wind/ros1/encode.hpp>
#include <nk_wind/ros1/types.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace nk_wind::ros1 {

inline constexpr std::uint32_t kQueueSize = 10;
inline constexpr bool kLatched = false;
// What new topics hold at most, all together, while their listed subscribers connect, and what
// each held message counts beyond its frame.
inline constexpr std::size_t kHeldBytes = std::size_t{512} << 20;
inline constexpr std::size_t kHeldOverhead = 64;

class Ros1Publisher {
 public:
  virtual ~Ros1Publisher() = default;
  virtual bool has_subscribers() const = 0;
  // Whether subscribers that the master listed when the topic was advertised are still connecting;
  // false at the latest after a bound of the client library's.
  virtual bool connecting() const { return false; }
  // The subscribers the master listed when the topic was advertised, and how many of them have
  // connected.
  virtual std::size_t listed_subscribers() const { return 0; }
  virtual std::size_t listed_connected() const { return has_subscribers() ? listed_subscribers() : 0; }
  // May wait while the publisher's queue is full.
  [[nodiscard]] virtual nk::Result<void> publish(const Frame& frame) = 0;
};

class Ros1Node {
 public:
  virtual ~Ros1Node() = default;
  // Advertises `topic` with the type's name, md5sum and definition, queue size `kQueueSize`,
  // latched `kLatched`. Blocks until the client library has answered. An error of kind Closed
  // means the node is gone; any other is a refusal of this topic and type.
  [[nodiscard]] virtual nk::Result<std::unique_ptr<Ros1Publisher>> advertise(std::string_view topic,
                                                                             const Ros1Type& type) = 0;
};

class Publishing {
 public:
  // `node` must outlive this object; the publishers are released before it.
  explicit Publishing(Ros1Node& node, std::size_t held_budget = kHeldBytes) : node_(node), held_budget_(held_budget) {}

  // Publishes each message in list order. A Clock or raw payload is logged at ERROR and skipped;
  // so is a message whose topic the client library refuses or that cannot be encoded (the line
  // names the topic and the reason). A failed publish, or a node that is gone, ends the batch with
  // its error; the rest of the batch is dropped.
  [[nodiscard]] nk::Result<void> publish_batch(const std::vector<nk_net::BagMsg>& batch);
  [[nodiscard]] nk::Result<void> publish_message(const nk_net::BagMsg& msg);

  // Whether some topic holds messages back for its subscribers to connect.
  bool holding() const;
  // Publishes what topics held back once their subscribers have connected; with `all`, waits for
  // the subscribers of every such topic (each within its bound) and publishes everything.
  [[nodiscard]] nk::Result<void> release_held(bool all);

  // Logs, per topic, type and reason, how many messages were skipped in all when more than one
  // was (the first one's ERROR line told of it).
  void report_skipped() const;

 private:
  struct Topic {
    std::unique_ptr<Ros1Publisher> publisher;
    std::deque<Frame> held;        // encoded, waiting for the subscribers to connect
    std::size_t held_bytes = 0;    // of the messages in `held`, each with kHeldOverhead
    std::size_t held_dropped = 0;  // dropped from `held` while it was full
  };
  // Skipped: logged at ERROR and not sent.
  enum class Outcome { Sent, Skipped };

  template <class Msg>
  nk::Result<Outcome> publish_as(Ros1Kind kind, const std::string& topic, const Msg& msg);
  nk::Result<void> release(const std::string& name, Topic& topic);
  // Logs the first skip of a topic, type and reason at ERROR and counts the others.
  void skipped(const Ros1Type& type, const std::string& topic, const std::string& reason);

  Ros1Node& node_;
  const std::size_t held_budget_;
  std::size_t held_bytes_ = 0;  // what every topic's `held` counts together
  // One map per type; a topic may appear in several. std::less<> finds by string_view.
  std::array<std::map<std::string, Topic, std::less<>>, kRos1KindCount> publishers_;
  // Topics and types the client library refused, with its reason: not asked again.
  std::array<std::map<std::string, std::string, std::less<>>, kRos1KindCount> refused_;
  // Skipped messages by type name, topic and reason.
  std::map<std::tuple<std::string_view, std::string, std::string>, std::size_t> skipped_;
};

}  // namespace nk_wind::ros1
