// The only source that talks to roscpp. Messages are encoded by this library and handed to
// roscpp as finished frames with the type's name, md5sum and definition given at run time.
#include <nk_wind/ros1/roscpp_node.hpp>

#include <nk_log/log.hpp>
#include <nk_wind/ros1/master.hpp>

#include <ros/advertise_options.h>
#include <ros/init.h>
#include <ros/master.h>
#include <ros/node_handle.h>
#include <ros/publication.h>
#include <ros/publisher.h>
#include <ros/serialized_message.h>
#include <ros/subscriber_link.h>
#include <ros/this_node.h>
#include <ros/topic_manager.h>
#include <xmlrpcpp/XmlRpcException.h>
#include <xmlrpcpp/XmlRpcValue.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nk_wind::ros1 {
namespace {

constexpr std::string_view kTarget = "ros1_relay";

// roscpp has one node per process.
std::atomic<bool> g_node_created{false};

using Clock = std::chrono::steady_clock;

// How often a wait for room looks at what else may end it (a subscriber gone, the node shut down,
// stop cancelled); roscpp signals none of these.
constexpr std::chrono::milliseconds kRecheck{20};

// roscpp keeps a publication's subscriber links to itself and hands a frame to all of them at
// once; the relay needs each subscriber's queue apart. Explicit instantiations may name private
// members, which gives pointers to the two it needs.
template <class Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type member_of(Tag) { return Member; }
};
struct LinksOf {
  using type = ros::V_SubscriberLink ros::Publication::*;
  friend type member_of(LinksOf);
};
struct LinksMutexOf {
  using type = boost::mutex ros::Publication::*;
  friend type member_of(LinksMutexOf);
};
template struct Expose<LinksOf, &ros::Publication::subscriber_links_>;
template struct Expose<LinksMutexOf, &ros::Publication::subscriber_links_mutex_>;

// One subscriber of a publisher, as the relay sees it.
struct LinkState {
  boost::weak_ptr<ros::SubscriberLink> link;
  std::string name;          // the subscriber's node
  std::size_t held = 0;      // its frames that roscpp still holds
  Clock::duration waited{};  // how long publishing has waited for its queue since it last caught up
  bool behind = false;       // waited for longer than the bound: frames go to it without waiting
};

// The subscribers of one publisher. Shared with the deleters of the buffers handed to roscpp, which
// run on roscpp's threads, also while roscpp holds its own locks: this mutex is taken last.
struct Links {
  std::mutex mutex;
  std::condition_variable released;
  std::map<const ros::SubscriberLink*, std::shared_ptr<LinkState>> by_link;
};

class RoscppPublisher : public Ros1Publisher {
 public:
  static bool node_is_down() { return !ros::ok() || ros::isShuttingDown(); }

  RoscppPublisher(ros::Publisher publisher, ros::PublicationPtr publication, const NodeOptions& options)
      : publisher_(std::move(publisher)), publication_(std::move(publication)), options_(options) {}

  bool has_subscribers() const override { return publisher_.getNumSubscribers() > 0; }

  bool connecting() const override {
    if (!connect_deadline_) return false;
    const std::size_t connected = publisher_.getNumSubscribers();
    if (connected < listed_ && Clock::now() < *connect_deadline_) return true;
    NK_DEBUG(kTarget, "{} of {} listed subscribers of {} connected", connected, listed_, topic());
    connect_deadline_.reset();
    return false;
  }

  nk::Result<void> publish(const Frame& frame) override {
    if (!publisher_ || !publication_ || node_down() || publication_->isDropped()) return shut_down();
    if (options_.wait_for_room) {
      await_room();
      // roscpp discards what is published while it shuts down, and the wait ends early in that.
      if (node_down()) return shut_down();
    }
    // Under the publication's lock, as roscpp's own publish: no link is removed meanwhile. Counted
    // before each link gets the frame: roscpp may release it (drop it) at once.
    boost::mutex::scoped_lock lock(publication_.get()->*member_of(LinksMutexOf{}));
    for (const ros::SubscriberLinkPtr& link : publication_.get()->*member_of(LinksOf{})) {
      std::shared_ptr<LinkState> state;
      {
        std::lock_guard held(links_->mutex);
        state = state_of_locked(link);
        ++state->held;
        ++options_.delivery->held;
        // One frame is being written, ten queued: roscpp drops the oldest queued one for this frame.
        if (state->held > kQueueSize + 1) ++options_.delivery->dropped;
      }
      // Each subscriber gets a buffer of its own over the same bytes, so that its deleter tells
      // when roscpp has written (or dropped) the frame for that subscriber.
      boost::shared_array<std::uint8_t> buffer(
          const_cast<std::uint8_t*>(frame.buffer.get()),
          [keep = frame.buffer, links = links_, state, delivery = options_.delivery](std::uint8_t*) {
            std::lock_guard held(links->mutex);
            --state->held;
            --delivery->held;
            links->released.notify_all();
          });
      link->enqueueMessage(ros::SerializedMessage(buffer, frame.size), true, false);
    }
    return nk::ok();
  }

  // Notes the subscribers the master lists for the topic, so that `connecting` can wait for them.
  void expect_listed_subscribers(std::chrono::milliseconds bound) {
    listed_ = listed_subscribers();
    if (listed_ > 0) connect_deadline_ = Clock::now() + bound;
  }

 private:
  // Waits until every subscriber whose queue is full has room, has left, or has been waited for
  // longer than the bound since it last caught up (its queue empty). roscpp's lock is not held
  // here: releases need it.
  void await_room() const {
    for (bool first = true;; first = false) {
      std::vector<ros::SubscriberLinkPtr> current;
      {
        boost::mutex::scoped_lock lock(publication_.get()->*member_of(LinksMutexOf{}));
        current = publication_.get()->*member_of(LinksOf{});
      }
      if (options_.stop.is_cancelled() || node_down()) return;
      std::unique_lock lock(links_->mutex);
      forget_gone_locked();
      std::vector<std::shared_ptr<LinkState>> waiting_for;
      Clock::duration least_left = Clock::duration::max();
      for (const auto& link : current) {
        auto state = state_of_locked(link);
        // Caught up: what it was waited for so far no longer counts, and an episode behind ends.
        if (first && state->held == 0) {
          state->waited = {};
          state->behind = false;
        }
        if (state->held < kQueueSize || state->behind) continue;
        if (state->waited >= options_.slow_subscriber) {
          state->behind = true;
          NK_WARN(kTarget,
                  "Subscriber {} of {} held publishing up for {}ms; its oldest messages are dropped until it catches "
                  "up",
                  state->name, topic(), options_.slow_subscriber.count());
          continue;
        }
        least_left = std::min<Clock::duration>(least_left, options_.slow_subscriber - state->waited);
        waiting_for.push_back(std::move(state));
      }
      if (waiting_for.empty()) return;
      const auto before = Clock::now();
      links_->released.wait_for(lock, std::min<Clock::duration>(least_left, kRecheck));
      const auto waited = Clock::now() - before;
      for (auto& state : waiting_for) state->waited += waited;
    }
  }

  std::shared_ptr<LinkState> state_of_locked(const ros::SubscriberLinkPtr& link) const {
    auto& slot = links_->by_link[link.get()];
    if (!slot || slot->link.expired()) {
      slot = std::make_shared<LinkState>();
      slot->link = link;
      slot->name = link->getDestinationCallerID();
    }
    return slot;
  }

  // A subscriber that left: its frames were released with its link.
  void forget_gone_locked() const {
    std::erase_if(links_->by_link, [](const auto& kv) { return kv.second->link.expired() && kv.second->held == 0; });
  }

  std::string topic() const { return publisher_.getTopic(); }
  static bool node_down() { return node_is_down(); }
  nk::Error shut_down() const {
    return nk::err_of(nk::ErrorKind::Closed, "Could not publish on {}: the ROS1 node is shut down", topic());
  }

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
  ros::PublicationPtr publication_;
  NodeOptions options_;
  std::shared_ptr<Links> links_ = std::make_shared<Links>();
  std::size_t listed_ = 0;
  mutable std::optional<Clock::time_point> connect_deadline_;
};

class RoscppNode : public Ros1Node {
 public:
  RoscppNode(std::unique_ptr<ros::NodeHandle> handle, NodeOptions options)
      : handle_(std::move(handle)), options_(options) {}

  nk::Result<std::unique_ptr<Ros1Publisher>> advertise(std::string_view topic, const Ros1Type& type) override {
    if (RoscppPublisher::node_is_down()) {
      return nk::err_of(nk::ErrorKind::Closed, "Could not advertise {}: the ROS1 node is shut down", topic);
    }
    ros::AdvertiseOptions ops(std::string(topic), kQueueSize, std::string(type.md5sum), std::string(type.name),
                              std::string(type.definition));
    ops.latch = kLatched;
    ros::Publisher publisher;
    try {
      publisher = handle_->advertise(ops);
    } catch (const std::exception& e) {
      return nk::err("Could not advertise {} as {}: {}", topic, type.name, e.what());
    }
    if (RoscppPublisher::node_is_down()) {
      // Shut down while roscpp registered the topic (with a master that does not answer).
      return nk::err_of(nk::ErrorKind::Closed, "Could not advertise {}: the ROS1 node is shut down", topic);
    }
    if (!publisher) {
      // roscpp logs the reason itself (for example the topic's other type) and hands back an
      // empty publisher.
      return nk::err("Could not advertise {} as {}: refused by roscpp", topic, type.name);
    }
    auto publication = ros::TopicManager::instance()->lookupPublication(publisher.getTopic());
    if (!publication) return nk::err("Could not advertise {} as {}: roscpp has no publication", topic, type.name);
    auto out = std::make_unique<RoscppPublisher>(std::move(publisher), std::move(publication), options_);
    out->expect_listed_subscribers(options_.subscriber_wait);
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

void shut_down_roscpp() { ros::shutdown(); }

}  // namespace nk_wind::ros1
