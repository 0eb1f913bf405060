// The ros1_relay program with many topics at once and with subscribers that stop reading: a real
// ROS1 master (rosmaster), rospy subscribers (listener.py) and the example coordinator, each case
// in a private network namespace with only lo up. Sized for two cores: a rospy subscriber of a few
// hundred topics keeps one core busy while its connections come up.
#include <nk_testing/child.hpp>
#include <nk_testing/child_entry.hpp>
#include <nk_testing/netns.hpp>
#include <nk_testing/wait.hpp>

#include <ros/init.h>
#include <ros/master.h>
#include <ros/node_handle.h>
#include <ros/spinner.h>
#include <ros/subscribe_options.h>
#include <ros/subscription_callback_helper.h>
#include <ros/this_node.h>
#include <xmlrpcpp/XmlRpcValue.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <typeinfo>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "relay_world.hpp"
#include "wind_file.hpp"

namespace nk_wind::ros1::testing {
namespace {

// A roscpp subscriber of any type (md5sum "*"), as a child of this binary: args are its node name
// and the topics. Prints "ready" once the master lists all its subscriptions, then "TOPIC secs=N"
// for each message, N the header's stamp seconds (every type the relay publishes starts with a
// header: seq, then secs).
class RawHelper : public ros::SubscriptionCallbackHelper {
 public:
  explicit RawHelper(std::string topic) : topic_(std::move(topic)) {}
  ros::VoidConstPtr deserialize(const ros::SubscriptionCallbackHelperDeserializeParams& p) override {
    return boost::make_shared<std::vector<std::uint8_t>>(p.buffer, p.buffer + p.length);
  }
  void call(ros::SubscriptionCallbackHelperCallParams& p) override {
    const auto& bytes = *boost::static_pointer_cast<const std::vector<std::uint8_t>>(p.event.getMessage());
    std::uint32_t secs = 0;
    if (bytes.size() >= 8) std::memcpy(&secs, bytes.data() + 4, 4);
    static std::mutex printing;
    std::lock_guard lock(printing);
    std::printf("%s secs=%u\n", topic_.c_str(), secs);
    std::fflush(stdout);
  }
  const std::type_info& getTypeInfo() override { return typeid(std::vector<std::uint8_t>); }
  bool isConst() override { return true; }
  bool hasHeader() override { return false; }

 private:
  std::string topic_;
};

NK_TESTING_CHILD_ENTRY(roscpp_listener) {
  ros::init(ros::M_string{}, args.at(0), ros::init_options::NoSigintHandler);
  ros::NodeHandle handle;
  std::vector<ros::Subscriber> subscribers;
  for (std::size_t i = 1; i < args.size(); ++i) {
    ros::SubscribeOptions ops(args[i], 1000, "*", "*");
    ops.helper = boost::make_shared<RawHelper>(args[i]);
    subscribers.push_back(handle.subscribe(ops));
  }
  ros::AsyncSpinner spinner(1);
  spinner.start();
  const std::set<std::string> wanted(args.begin() + 1, args.end());
  for (;;) {
    XmlRpc::XmlRpcValue request, result, payload;
    request[0] = ros::this_node::getName();
    std::set<std::string> listed;
    if (ros::master::execute("getSystemState", request, result, payload, false)) {
      for (int i = 0; i < payload[1].size(); ++i) {
        for (int k = 0; k < payload[1][i][1].size(); ++k) {
          if (std::string(payload[1][i][1][k]) == ros::this_node::getName()) listed.insert(payload[1][i][0]);
        }
      }
    }
    if (std::includes(listed.begin(), listed.end(), wanted.begin(), wanted.end())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("ready\n");
  std::fflush(stdout);
  ros::waitForShutdown();
  return 0;
}

using nk_testing::Child;
using Clock = std::chrono::steady_clock;

class RelayTopics : public RelayWorld {};

std::string topic_name(int i) { return fmt::format("/t{:03}", i); }

// One subscriber, registered at the master before the relay starts, listens to a few hundred
// topics; one batch advertises all of them at once (or one topic gets thousands of messages at
// once). Every topic's first messages reach it, and nothing is dropped: no WARN line.
TEST_F(RelayTopics, ListedSubscribersGetTheFirstMessagesOfManyNewTopics) {
  if (!nk_testing::in_private_network(std::chrono::seconds(200))) return;
  use_ros_env();
  struct Case {
    const char* name;
    int topics;
    int messages;         // per topic
    bool roscpp = false;  // a roscpp subscriber, else a rospy one (listener.py)
  };
  const Case cases[] = {{.name = "rospy, 150 topics x 2", .topics = 150, .messages = 2},
                        {.name = "rospy, 250 topics x 3", .topics = 250, .messages = 3},
                        {.name = "roscpp, 250 topics x 3", .topics = 250, .messages = 3, .roscpp = true},
                        // A stream that starts before its subscriber has connected: held in full.
                        {.name = "rospy, 1 topic x 3000", .topics = 1, .messages = 3000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child master = start_master();
    std::vector<std::string> subscriptions;
    std::vector<std::string> topics{"many"};
    for (int i = 0; i < c.topics; ++i) {
      subscriptions.push_back(topic_name(i) + "=sensor_msgs/Imu");
      topics.push_back(topic_name(i));
    }
    std::optional<Child> listener;
    if (c.roscpp) {
      listener.emplace(nk_testing::start_self("roscpp_listener", topics, child_env(port_)));
      ASSERT_TRUE(listener->expect_line("ready", 60s));
    } else {
      listener.emplace(start_listener(0ms, "many", subscriptions));
    }
    Coordinator coordinator(home_);
    Child relay = start_relay(port_, {.set_env = {{"wind_name", "fan"}}});
    ASSERT_TRUE(coordinator.expect("registered fan Wind Reliable"));

    // Round-robin over the topics, so that every topic is new within the first pass.
    std::vector<nk_net::BagMsg> batch;
    for (int m = 0; m < c.messages; ++m) {
      for (int i = 0; i < c.topics; ++i)
        batch.push_back(bag(topic_name(i), imu(m, static_cast<std::uint32_t>(i)).data));
    }
    ASSERT_NO_FATAL_FAILURE(blow(coordinator, home_ / "wind", "fan", batch));
    // Each topic's stamps, in order of arrival (the rospy subscriber's lines hold every field; the
    // relay's encoding is checked elsewhere).
    const std::regex stamp(R"( secs=(\d+))");
    const auto stamps = [&](const std::map<std::string, std::vector<std::string>>& by_topic) {
      std::map<std::string, std::vector<std::string>> out;
      for (const auto& [topic, lines] : by_topic) {
        for (const auto& l : lines) {
          std::smatch m;
          out[topic].push_back(std::regex_search(l, m, stamp) ? m[1].str() : l);
        }
      }
      return out;
    };
    const auto want = stamps(wanted_lines({&batch}));
    const auto got = read_listener(*listener, batch.size(), 90s);
    const auto got_stamps = stamps(got.by_topic);
    std::vector<std::string> short_topics;
    for (const auto& [topic, lines] : want) {
      auto it = got_stamps.find(topic);
      if (it == got_stamps.end() || it->second != lines) short_topics.push_back(topic);
    }
    EXPECT_EQ(short_topics, std::vector<std::string>{}) << got.missing;

    coordinator.command("torpedo fan");
    EXPECT_EQ(relay.wait_exit(30s), 0) << relay.err();
    EXPECT_EQ(count_starting(lines_of(relay.err()), "[WARN] ros1_relay: "), 0u) << relay.err();
    std::filesystem::remove(home_ / "control");
  }
}

// One subscriber node on 10 topics stops reading (SIGSTOP) while every topic gets a burst of 1 MiB
// clouds, more than its queues and socket buffers take: it costs the other subscriber about one
// allowance (1 s) in all, not one per topic, and one WARN line; what the relay keeps for it stays
// within its queues (11 frames per topic).
TEST_F(RelayTopics, AHungNodeOnManyTopicsCostsTheOthersOneAllowance) {
  if (!nk_testing::in_private_network(std::chrono::seconds(200))) return;
  use_ros_env();
  constexpr int kTopics = 10;
  constexpr int kPerTopic = 20;
  constexpr std::size_t kPoints = 64 * 1024;  // 1 MiB a cloud
  Child master = start_master();
  std::vector<std::string> subscriptions;
  for (int i = 0; i < kTopics; ++i) subscriptions.push_back(topic_name(i) + "=sensor_msgs/PointCloud2");
  Child steady = start_listener(0ms, "steady", subscriptions);
  Child hung = start_listener(0ms, "hung", subscriptions);
  Coordinator coordinator(home_);
  Child relay = start_relay(port_, {.set_env = {{"wind_name", "gust"}}});
  ASSERT_TRUE(coordinator.expect("registered gust Wind Reliable"));

  std::vector<nk_net::BagMsg> hello;
  for (int i = 0; i < kTopics; ++i) hello.push_back(bag(topic_name(i), cloud(3, 0, "lidar").data));
  ASSERT_NO_FATAL_FAILURE(blow(coordinator, home_ / "hello", "gust", hello));
  ASSERT_TRUE(coordinator.expect("ack gust"));
  ASSERT_EQ(read_listener(steady, kTopics, 60s).missing, "");
  ASSERT_EQ(read_listener(hung, kTopics, 60s).missing, "");
  ::kill(hung.pid(), SIGSTOP);
  const long resident_before = resident_kib(relay.pid());

  // Round after round over the topics, a few batches.
  std::vector<std::vector<nk_net::BagMsg>> batches(4);
  for (int m = 0; m < kPerTopic; ++m) {
    for (int i = 0; i < kTopics; ++i) {
      batches[m * 4 / kPerTopic].push_back(bag(topic_name(i), cloud(kPoints, 1 + m, "lidar").data));
    }
  }
  const auto start = Clock::now();
  for (std::size_t b = 0; b < batches.size(); ++b) {
    ASSERT_NO_FATAL_FAILURE(blow(coordinator, home_ / fmt::format("burst{}", b), "gust", batches[b]));
    // One after the other: the example coordinator blows each wind command from a task of its own.
    ASSERT_TRUE(coordinator.expect("ack gust")) << b;
  }
  const auto want = wanted_lines({&batches[0], &batches[1], &batches[2], &batches[3]});
  const auto got = read_listener(steady, count_lines(want), 90s);
  const auto took = Clock::now() - start;
  EXPECT_EQ(got.missing, "") << relay.err();
  EXPECT_EQ(got.by_topic, want);
  // One allowance per topic would be 10 s before the transfer's own time; one in all leaves that.
  if (!NK_WIND_SANITIZED) {
    EXPECT_LT(took, std::chrono::seconds(kTopics)) << "the hung node was waited for topic after topic";
  }
  // The relay keeps the hung node's queues, and nothing else of the burst once it is published.
  if (!NK_WIND_SANITIZED) {
    const long bound_kib = kTopics * 11 * static_cast<long>(16 * kPoints) / 1024 + 32 * 1024;
    long now = 0;
    const bool bounded =
        nk_testing::wait_until([&] { return (now = resident_kib(relay.pid())) - resident_before < bound_kib; }, 10s);
    EXPECT_TRUE(bounded) << "resident " << resident_before << " KiB before the burst, " << now << " KiB after";
  }

  ::kill(hung.pid(), SIGCONT);
  coordinator.command("torpedo gust");
  EXPECT_EQ(relay.wait_exit(30s), 0) << relay.err();
  const auto err = lines_of(relay.err());
  EXPECT_EQ(count_starting(err, "[WARN] ros1_relay: Subscriber /hung of "), 1u) << relay.err();
  EXPECT_EQ(count_starting(err, "[WARN] ros1_relay: "), 1u) << relay.err();
}

}  // namespace
}  // namespace nk_wind::ros1::testing
