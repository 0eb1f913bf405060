// The only source that talks to roscpp. Messages are encoded by this library and handed to
// roscpp as finished frames with the type's name, md5sum and definition given at run time.
#include <nk_wind/ros1/roscpp_node.hpp>

#include <nk_log/log.hpp>
#include <nk_wind/ros1/master.hpp>

#include <ros/advertise_options.h>
#include <ros/init.h>
#include <ros/master.h>
#include <ros/node_handle.h>
#include <ros/publisher.h>
#include <ros/serialized_message.h>
#include <ros/this_node.h>
#include <ros/topic_manager.h>
#include <xmlrpcpp/XmlRpcException.h>
#include <xmlrpcpp/XmlRpcValue.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace nk_wind::ros1 {
namespace {

constexpr std::string_view kTarget = "ros1_relay";

// roscpp has one node per process.
std::atomic<bool> g_node_created{false};

// How often a wait for room looks at what else may end it (node shut down, no subscriber left,
// stop cancelled); roscpp signals none of these.
constexpr std::chrono::milliseconds kRecheck{20};

// A publish held up waits until roscpp holds no more than this many frames of its publisher, so
// that small frames do not cost a wake-up each.
constexpr std::size_t kResumeAt = kQueueSize / 2;

// The frames of one publisher that roscpp still holds: queued for a subscriber, or being written.
// Shared with the deleters of the buffers handed to roscpp, which run on roscpp's threads.
struct HeldFrames {
  std::mutex mutex;
  std::condition_variable released;
  std::size_t count = 0;
  bool waiting = false;  // a publish waits for `count` to fall to kResumeAt

  void release() {
    std::lock_guard lock(mutex);
    --count;
    if (waiting && count <= kResumeAt) released.notify_one();
  }
};

class RoscppPublisher : public Ros1Publisher {
 public:
  RoscppPublisher(ros::Publisher publisher, const NodeOptions& options)
      : publisher_(std::move(publisher)), wait_for_room_(options.wait_for_room), stop_(options.stop) {}

  bool has_subscribers() const override { return publisher_.getNumSubscribers() > 0; }

  nk::Result<void> publish(const Frame& frame) override {
    if (!publisher_ || node_down()) return shut_down();
    if (wait_for_room_) {
      await_room();
      // roscpp discards what is published while it shuts down, and the wait ends early in that.
      if (node_down()) return shut_down();
    }
    {
      std::lock_guard lock(held_->mutex);
      ++held_->count;
    }
    // roscpp only reads the buffer. The deleter runs once roscpp has written the frame to every
    // subscriber or dropped it (on every path, also when this constructor fails): it keeps the frame
    // alive until then and counts it released.
    boost::shared_array<std::uint8_t> buffer(const_cast<std::uint8_t*>(frame.buffer.get()),
                                             [keep = frame.buffer, held = held_](std::uint8_t*) { held->release(); });
    ros::SerializedMessage message(buffer, frame.size);
    // Publisher::publish wants a typed message; the topic manager takes a serialiser instead,
    // which here hands over the frame already built.
    ros::SerializedMessage sent;  // roscpp's record of what went out; nothing reads it here
    try {
      ros::TopicManager::instance()->publish(publisher_.getTopic(), [&message] { return message; }, sent);
    } catch (const std::exception& e) {
      return nk::err("Could not publish on {}: {}", topic(), e.what());
    }
    return nk::ok();
  }

  // Every frame queued for a subscriber is held, so while fewer than kQueueSize are held no queue
  // is full and roscpp drops nothing. The other ends are checked without holding `held_->mutex`:
  // roscpp may release frames (and so take that mutex) while it holds its own locks.
  void await_room() const {
    for (;;) {
      {
        std::lock_guard lock(held_->mutex);
        if (held_->count < kQueueSize) return;
      }
      if (stop_.is_cancelled() || node_down() || publisher_.getNumSubscribers() == 0) return;
      std::unique_lock lock(held_->mutex);
      held_->waiting = true;
      held_->released.wait_for(lock, kRecheck, [this] { return held_->count <= kResumeAt; });
      held_->waiting = false;
    }
  }

  // Waits until as many subscribers are connected as the master lists for the topic, or until
  // `bound`. Without this the message that caused the advertisement would find nobody connected.
  void await_listed_subscribers(std::chrono::milliseconds bound) const {
    const std::size_t listed = listed_subscribers();
    if (listed == 0) return;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (publisher_.getNumSubscribers() < listed && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // roscpp offers no event for this
    }
    NK_DEBUG(kTarget, "{} of {} listed subscribers of {} connected", publisher_.getNumSubscribers(), listed, topic());
  }

 private:
  std::string topic() const { return publisher_.getTopic(); }
  static bool node_down() { return !ros::ok() || ros::isShuttingDown(); }
  nk::Error shut_down() const { return nk::err("Could not publish on {}: the ROS1 node is shut down", topic()); }

  // Nodes other than this one that the master lists as subscribers of the topic.
  std::size_t listed_subscribers() const {
    XmlRpc::XmlRpcValue args, result, payload;
    args[0] = ros::this_node::getName();
    if (!ros::master::execute("getSystemState", args, result, payload, false)) return 0;
    const std::string topic = publisher_.getTopic();
    try {
      XmlRpc::XmlRpcValue& subscribers = payload[1];
      for (int i = 0; i < subscribers.size(); ++i) {
        if (std::string(subscribers[i][0]) != topic) continue;
        std::size_t n = 0;
        for (int k = 0; k < subscribers[i][1].size(); ++k) {
          if (std::string(subscribers[i][1][k]) != ros::this_node::getName()) ++n;
        }
        return n;
      }
    } catch (const XmlRpc::XmlRpcException&) {
      // A reply of another shape lists nobody we can wait for.
    }
    return 0;
  }

  ros::Publisher publisher_;
  bool wait_for_room_;
  nk::async::CancellationToken stop_;
  std::shared_ptr<HeldFrames> held_ = std::make_shared<HeldFrames>();
};

class RoscppNode : public Ros1Node {
 public:
  RoscppNode(std::unique_ptr<ros::NodeHandle> handle, NodeOptions options)
      : handle_(std::move(handle)), options_(options) {}

  nk::Result<std::unique_ptr<Ros1Publisher>> advertise(std::string_view topic, const Ros1Type& type) override {
    ros::AdvertiseOptions ops(std::string(topic), kQueueSize, std::string(type.md5sum), std::string(type.name),
                              std::string(type.definition));
    ops.latch = kLatched;
    ros::Publisher publisher;
    try {
      publisher = handle_->advertise(ops);
    } catch (const std::exception& e) {
      return nk::err("Could not advertise {} as {}: {}", topic, type.name, e.what());
    }
    if (!publisher) {
      // roscpp logs the reason itself (for example the topic's other type) and hands back an
      // empty publisher.
      return nk::err("Could not advertise {} as {}: refused by roscpp", topic, type.name);
    }
    auto out = std::make_unique<RoscppPublisher>(std::move(publisher), options_);
    out->await_listed_subscribers(options_.subscriber_wait);
    return std::unique_ptr<Ros1Publisher>(std::move(out));
  }

 private:
  std::unique_ptr<ros::NodeHandle> handle_;
  NodeOptions options_;
};

}  // namespace

nk::Result<NodeStart> create_roscpp_node(std::string_view master_uri, std::string_view name, NodeOptions options) {
  NK_TRY(const MasterUri master, parse_master_uri(master_uri));
  if (auto why = missing_host_address(std::getenv("ROS_HOSTNAME"), std::getenv("ROS_IP"))) {
    NK_DEBUG(kTarget, "No address for the ROS1 node: {}", *why);
    return NodeStart{NodeUnavailable::NoHostAddress};
  }
  if (!master_answers(master, options.master_timeout)) {
    NK_DEBUG(kTarget, "The ROS1 master at {} does not answer", master_uri);
    return NodeStart{NodeUnavailable::MasterUnreachable};
  }
  if (g_node_created.exchange(true)) return nk::err("A ROS1 node already exists in this process");
  try {
    const ros::M_string remappings{{"__master", std::string(master_uri)}};
    ros::init(remappings, std::string(name), ros::init_options::NoSigintHandler);
    auto handle = std::make_unique<ros::NodeHandle>();
    return NodeStart{std::make_unique<RoscppNode>(std::move(handle), options)};
  } catch (const std::exception& e) {
    g_node_created = false;
    return nk::err("Could not create the ROS1 node \"{}\": {}", name, e.what());
  }
}

}  // namespace nk_wind::ros1
