// The only source that talks to roscpp. Messages are encoded by this library and handed to
// roscpp as finished frames with the type's name, md5sum and definition given at run time.
#include <nk_wind/ros1/roscpp_node.hpp>

#include <nk_log/log.hpp>
#include <nk_wind/ros1/master.hpp>

#include "roscpp_links.hpp"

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

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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

// One subscriber node, over every topic it subscribes to: the allowance of a slow subscriber is
// counted per node, so that a node that stops reading costs the others one allowance in all, not
// one per topic.
struct SubscriberNode {
  std::string name;
  std::size_t held = 0;      // its frames that roscpp still holds, over all its links
  Clock::duration waited{};  // how long publishing has waited for it since it last caught up
  bool behind = false;       // waited for longer than the bound: frames go to it without waiting
  std::size_t dropped = 0;   // frames the drop-oldest rule took from it
  std::size_t dropped_at_end = 0;
  std::vector<boost::weak_ptr<ros::SubscriberLink>> links;  // connected while one of them lives

  bool connected() {
    std::erase_if(links, [](const auto& l) { return l.expired(); });
    return !links.empty();
  }
};

// One subscriber of one publisher. roscpp releases its frames in the order they were handed over,
// except a frame its full queue drops (the oldest queued one, while an older one is being written);
// a release while an older frame of the same live link is still held is therefore a drop.
struct LinkState {
  boost::weak_ptr<ros::SubscriberLink> link;
  std::shared_ptr<SubscriberNode> node;
  std::set<std::uint64_t> held;  // sequence numbers of its frames that roscpp still holds
  std::uint64_t next = 0;
};

}  // namespace

// Shared by every publisher of the node and by the deleters of the buffers handed to roscpp, which
// run on roscpp's threads, also while roscpp holds its own locks: this mutex is taken last.
struct Delivery::State {
  std::mutex mutex;
  std::condition_variable released;
  std::map<std::string, std::shared_ptr<SubscriberNode>> nodes;
  std::optional<Clock::time_point> end_deadline;

  std::shared_ptr<SubscriberNode> node_locked(const std::string& name) {
    auto& slot = nodes[name];
    if (!slot) {
      slot = std::make_shared<SubscriberNode>();
      slot->name = name;
    }
    return slot;
  }
};

Delivery::Delivery() : state(std::make_shared<State>()) {}

std::size_t Delivery::held() const {
  std::lock_guard lock(state->mutex);
  std::size_t n = 0;
  for (const auto& [name, node] : state->nodes) n += node->held;
  return n;
}

void Delivery::ship_ended(Clock::time_point deadline) {
  std::lock_guard lock(state->mutex);
  if (state->end_deadline) return;
  state->end_deadline = deadline;
  for (auto& [name, node] : state->nodes) node->dropped_at_end = node->dropped;
  state->released.notify_all();
}

Delivery::Reckoning Delivery::reckon() const {
  std::lock_guard lock(state->mutex);
  Reckoning out;
  for (auto& [name, node] : state->nodes) {
    if (!node->connected()) continue;  // it left: what it did not get is no longer owed to it
    if (node->dropped > node->dropped_at_end && state->end_deadline) {
      out.dropped.push_back({.node = name, .count = node->dropped - node->dropped_at_end});
    }
    if (node->held > 0) out.undelivered.push_back({.node = name, .count = node->held});
  }
  return out;
}

namespace {

class RoscppPublisher : public Ros1Publisher {
 public:
  static bool node_is_down() { return !ros::ok() || ros::isShuttingDown(); }

  RoscppPublisher(ros::Publisher publisher, ros::PublicationPtr publication, const NodeOptions& options,
                  std::vector<std::string> listed)
      : publisher_(std::move(publisher)),
        publication_(std::move(publication)),
        options_(options),
        delivery_(options.delivery->state),
        listed_(std::move(listed)) {
    if (!listed_.empty()) connect_deadline_ = Clock::now() + options_.subscriber_wait;
  }

  bool has_subscribers() const override { return publisher_.getNumSubscribers() > 0; }

  bool connecting() const override {
    if (!connect_deadline_) return false;
    const std::size_t connected = connected_listed();
    if (connected < listed_.size() && Clock::now() < *connect_deadline_ && !options_.stop.is_cancelled() &&
        !node_down()) {
      return true;
    }
    NK_DEBUG(kTarget, "{} of {} listed subscribers of {} connected", connected, listed_.size(), topic());
    connect_deadline_.reset();
    return false;
  }

  std::size_t listed_subscribers() const override { return listed_.size(); }
  std::size_t listed_connected() const override { return connected_listed(); }

  nk::Result<void> publish(const Frame& frame) override {
    if (!publisher_ || !publication_ || node_down() || publication_->isDropped()) return shut_down();
    if (options_.wait_for_room) {
      await_room();
      // roscpp discards what is published while it shuts down, and the wait ends early in that.
      if (node_down()) return shut_down();
    }
    // Under the publication's lock, as roscpp's own publish: no link is removed meanwhile. Counted
    // before each link gets the frame: roscpp may release it (drop it) at once.
    detail::for_each_subscriber_link(*publication_, [&](const ros::SubscriberLinkPtr& link) {
      std::shared_ptr<LinkState> state;
      std::uint64_t seq = 0;
      {
        std::lock_guard held(delivery_->mutex);
        state = state_of_locked(link);
        seq = state->next++;
        state->held.insert(seq);
        ++state->node->held;
      }
      // Each subscriber gets a buffer of its own over the same bytes, so that its deleter tells
      // when roscpp has written (or dropped) the frame for that subscriber.
      boost::shared_array<std::uint8_t> buffer(
          const_cast<std::uint8_t*>(frame.buffer.get()),
          [keep = frame.buffer, delivery = delivery_, state, seq](std::uint8_t*) {
            std::lock_guard held(delivery->mutex);
            const bool dropped = !state->held.empty() && *state->held.begin() != seq && !state->link.expired();
            state->held.erase(seq);
            --state->node->held;
            if (dropped) ++state->node->dropped;
            delivery->released.notify_all();
          });
      link->enqueueMessage(ros::SerializedMessage(buffer, frame.size), true, false);
    });
    return nk::ok();
  }

 private:
  // Waits until every subscriber whose queue is full has room, has left, or its node has been
  // waited for longer than its allowance since it last caught up (every queue of it empty). Once
  // the ship has ended, a node that is not behind is waited for until the end's deadline instead.
  // roscpp's lock is not held here: releases need it.
  void await_room() const {
    for (bool first = true;; first = false) {
      const std::vector<ros::SubscriberLinkPtr> current = detail::subscriber_links(*publication_);
      if (options_.stop.is_cancelled() || node_down()) return;
      std::unique_lock lock(delivery_->mutex);
      forget_gone_locked();
      std::set<std::shared_ptr<SubscriberNode>> waiting_for;
      Clock::duration least_left = Clock::duration::max();
      const auto now = Clock::now();
      for (const auto& link : current) {
        auto state = state_of_locked(link);
        auto& node = *state->node;
        // Caught up: what it was waited for so far no longer counts, and an episode behind ends.
        if (first && node.held == 0) {
          node.waited = {};
          node.behind = false;
        }
        if (state->held.size() < kQueueSize || node.behind) continue;
        if (delivery_->end_deadline) {
          if (now >= *delivery_->end_deadline) continue;
          least_left = std::min<Clock::duration>(least_left, *delivery_->end_deadline - now);
          waiting_for.insert(state->node);
          continue;
        }
        if (node.waited >= options_.slow_subscriber) {
          node.behind = true;
          NK_WARN(kTarget,
                  "Subscriber {} of {} held publishing up for {}ms; its oldest messages are dropped until it catches "
                  "up",
                  node.name, topic(), options_.slow_subscriber.count());
          continue;
        }
        least_left = std::min<Clock::duration>(least_left, options_.slow_subscriber - node.waited);
        waiting_for.insert(state->node);
      }
      if (waiting_for.empty()) return;
      const auto before = Clock::now();
      delivery_->released.wait_for(lock, std::min<Clock::duration>(least_left, kRecheck));
      const auto waited = Clock::now() - before;
      for (const auto& node : waiting_for) node->waited += waited;
    }
  }

  std::shared_ptr<LinkState> state_of_locked(const ros::SubscriberLinkPtr& link) const {
    auto& slot = links_[link.get()];
    if (!slot || slot->link.expired()) {
      slot = std::make_shared<LinkState>();
      slot->link = link;
      slot->node = delivery_->node_locked(link->getDestinationCallerID());
      slot->node->links.push_back(link);
    }
    return slot;
  }

  // A subscriber that left: its frames were released with its link.
  void forget_gone_locked() const {
    std::erase_if(links_, [](const auto& kv) { return kv.second->link.expired() && kv.second->held.empty(); });
  }

  // How many of the listed subscriber nodes have connected.
  std::size_t connected_listed() const {
    std::size_t n = 0;
    const auto links = detail::subscriber_links(*publication_);
    for (const auto& name : listed_) {
      n += std::any_of(links.begin(), links.end(),
                       [&](const ros::SubscriberLinkPtr& l) { return l->getDestinationCallerID() == name; });
    }
    return n;
  }

  std::string topic() const { return publisher_.getTopic(); }
  static bool node_down() { return node_is_down(); }
  nk::Error shut_down() const {
    return nk::err_of(nk::ErrorKind::Closed, "Could not publish on {}: the ROS1 node is shut down", topic());
  }

  ros::Publisher publisher_;
  ros::PublicationPtr publication_;
  NodeOptions options_;
  std::shared_ptr<Delivery::State> delivery_;
  mutable std::map<const ros::SubscriberLink*, std::shared_ptr<LinkState>> links_;  // under delivery_->mutex
  std::vector<std::string> listed_;
  mutable std::optional<Clock::time_point> connect_deadline_;
};

// The subscribers the master lists for a topic, left out those found dead. One getSystemState call
// serves every advertisement made within kListingFresh of it: a few hundred topics advertised at
// once would otherwise ask the master for its whole state a few hundred times while it is busy
// telling the subscribers about them.
class ListedSubscribers {
 public:
  std::vector<std::string> of(const std::string& topic) {
    const auto now = Clock::now();
    if (!fetched_ || now - *fetched_ > kListingFresh) {
      by_topic_ = fetch();
      fetched_ = now;
    }
    std::vector<std::string> out;
    auto it = by_topic_.find(topic);
    if (it == by_topic_.end()) return out;
    for (const auto& name : it->second) {
      if (alive(name)) out.push_back(name);
    }
    return out;
  }

 private:
  static constexpr std::chrono::milliseconds kListingFresh{250};
  // How long a node found alive or dead is taken as such.
  static constexpr std::chrono::seconds kLivenessFresh{5};
  static constexpr std::chrono::milliseconds kProbeTimeout{200};

  static std::map<std::string, std::vector<std::string>> fetch() {
    std::map<std::string, std::vector<std::string>> out;
    XmlRpc::XmlRpcValue args, result, payload;
    args[0] = ros::this_node::getName();
    if (!ros::master::execute("getSystemState", args, result, payload, false)) return out;
    try {
      XmlRpc::XmlRpcValue& subscribers = payload[1];
      for (int i = 0; i < subscribers.size(); ++i) {
        auto& names = out[std::string(subscribers[i][0])];
        for (int k = 0; k < subscribers[i][1].size(); ++k) {
          std::string name(subscribers[i][1][k]);
          if (name != ros::this_node::getName()) names.push_back(std::move(name));
        }
      }
    } catch (const XmlRpc::XmlRpcException&) {
      // A reply of another shape lists nobody we can wait for.
    }
    return out;
  }

  // A node that the master lists but whose XML-RPC server refuses connections was killed without
  // unregistering: nobody to wait for. Any other answer (or none) counts as alive.
  bool alive(const std::string& name) {
    const auto now = Clock::now();
    auto& known = liveness_[name];
    if (known.checked && now - *known.checked < kLivenessFresh) return known.alive;
    known.checked = now;
    known.alive = true;
    XmlRpc::XmlRpcValue args, result, payload;
    args[0] = ros::this_node::getName();
    args[1] = name;
    if (!ros::master::execute("lookupNode", args, result, payload, false)) return true;
    try {
      auto uri = parse_master_uri(std::string(payload));
      if (uri && refuses_connections(*uri, kProbeTimeout)) {
        NK_DEBUG(kTarget, "Listed subscriber {} refuses connections; not waited for", name);
        known.alive = false;
      }
    } catch (const XmlRpc::XmlRpcException&) {
    }
    return known.alive;
  }

  struct Liveness {
    std::optional<Clock::time_point> checked;
    bool alive = true;
  };
  std::optional<Clock::time_point> fetched_;
  std::map<std::string, std::vector<std::string>> by_topic_;
  std::map<std::string, Liveness> liveness_;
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
    auto listed = listed_.of(publisher.getTopic());
    return std::unique_ptr<Ros1Publisher>(
        std::make_unique<RoscppPublisher>(std::move(publisher), std::move(publication), options_, std::move(listed)));
  }

 private:
  std::unique_ptr<ros::NodeHandle> handle_;
  NodeOptions options_;
  ListedSubscribers listed_;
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
