// The routing question and wind reception against a scripted coordinator.
#include <nk_sea/ship/ship.hpp>

#include <nk_async/time.hpp>

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "sea_fixture.hpp"

namespace nk_sea::ship {
namespace {

using namespace std::chrono_literals;
using testing::Clock;
using testing::eventually;
using testing::FakeCoordinator;

// Starts ships against a FakeCoordinator on port_ and reads back what the coordinator received.
class RoutingTest : public testing::SeaTest {
 protected:
  // Needs a coordinator on port_.
  std::shared_ptr<NetworkShipImpl> start_ship(bool bypass = false) {
    auto o = options();
    // With the bypass set, every ask_for_action goes to the coordinator; RatAction answers are not
    // served from the cache.
    o.bypass_action_cache = bypass;
    auto started = start(ShipKind::Rat("r"), o);
    if (!started) ADD_FAILURE() << started.error().message;
    return std::make_shared<NetworkShipImpl>(std::move(started).value());
  }

  // The variables of every VariableTaskRequest the coordinator got, in order.
  static std::vector<std::string> questions(const FakeCoordinator& coord) {
    std::vector<std::string> out;
    // decoded drops payloads that do not decode, so only well-formed VariableTaskRequests are
    // collected.
    for (const auto& p : coord.decoded(coord.packets()))
      if (const auto* q = p.kind.get_if<net::PacketKind::VariableTaskRequest>()) out.push_back(q->text);
    return out;
  }
  static std::size_t acks(const FakeCoordinator& coord) {
    std::size_t n = 0;
    // Counts every Ack across all packets received so far, not per batch.
    for (const auto& p : coord.decoded(coord.packets())) n += p.kind.is<net::PacketKind::Ack>() ? 1 : 0;
    return n;
  }

  // Asks on another thread; the coordinator answers with `answers` once the question arrived.
  nk::Result<std::pair<Action, bool>> ask(NetworkShipImpl& ship, FakeCoordinator& coord, const std::string& variable,
                                          const std::vector<net::Packet>& answers) {
    // The count before asking, so only a question sent by this call releases the answers, not one
    // left by an earlier ask.
    const std::size_t before = questions(coord).size();
    // block_on blocks until the ship's answer, which needs the coordinator's reply, so the ask
    // runs on its own thread. The lambda captures by reference, which is why asked.get() runs
    // before returning.
    auto asked = std::async(std::launch::async, [&] { return rt_->block_on(ship.ask_for_action(variable)); });
    // With no answers the coordinator stays silent, which the timeout case uses.
    if (!answers.empty()) {
      EXPECT_TRUE(eventually([&] { return questions(coord).size() > before; }));
      for (const auto& a : answers) coord.send("r", a);
    }
    return asked.get();
  }
};

// The target differs only in the shoot id, so comparing actions compares ids.
Action shoot_to(std::uint32_t id) {
  NetworkShipAddress target;
  target.kind = ShipKind::Rat("t");
  return Action(Action::Shoot{{target}, id});
}
net::Packet rat_action(const std::string& variable, Action action, bool locked) {
  return net::Packet::of(net::PacketKind::RatAction{variable, std::move(action), locked});
}

TEST_F(RoutingTest, AnswersComeFromTheCoordinatorOnceThenFromTheCache) {
  FakeCoordinator coord(port_, {});
  auto ship = start_ship();

  // An answer for another variable first: cached, and the wait goes on.
  auto got =
      ask(*ship, coord, "a", {rat_action("b", Action(Action::Sail{}), false), rat_action("a", shoot_to(4), true)});
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->first, shoot_to(4));
  EXPECT_TRUE(got->second);
  EXPECT_EQ(questions(coord), std::vector<std::string>{"a"});

  // Both the asked "a" and the unasked "b" now come from the cache.
  for (const auto& [variable, expected] : {std::pair{"a", shoot_to(4)}, std::pair{"b", Action(Action::Sail{})}}) {
    auto cached = rt_->block_on(ship->ask_for_action(variable));
    ASSERT_TRUE(cached.ok());
    EXPECT_EQ(cached->first, expected);
  }
  EXPECT_EQ(questions(coord), std::vector<std::string>{"a"}) << "a cache hit sends nothing";
  EXPECT_EQ(lines_with("ask_for_action: cache hit for b").size(), 1u);
}

TEST_F(RoutingTest, BypassingTheCacheAsksEveryTime) {
  FakeCoordinator coord(port_, {});
  auto ship = start_ship(/*bypass=*/true);
  // Both locked values are answered by the coordinator and passed through unchanged, proving each
  // ask went out.
  for (bool locked : {false, true}) {
    auto got = ask(*ship, coord, "v", {rat_action("v", shoot_to(1), locked)});
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->second, locked);
  }
  EXPECT_EQ(questions(coord).size(), 2u);
  EXPECT_EQ(lines_with("ask_for_action: cache miss for v, asking coordinator").size(), 2u);
}

TEST_F(RoutingTest, RefusalsAndSilenceEndTheQuestion) {
  FakeCoordinator coord(port_, {});
  auto ship = start_ship();

  // The refusal's text becomes the error message as is.
  auto refused = ask(*ship, coord, "v", {net::Packet::of(net::PacketKind::RegistrationError{"no rule for 'w'"})});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "no rule for 'w'");

  const auto start = Clock::now();
  // No answer: the ship gives up after its 2 s routing limit. The bounds of 1900 ms and 4 s allow
  // for scheduling slack.
  auto silent = ask(*ship, coord, "quiet", {});
  const auto took = Clock::now() - start;
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().message, "no routing answer for 'quiet' from the coordinator within 2s");
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4s);
}

TEST_F(RoutingTest, EachWindBatchArrivesInOrderAndIsAcknowledgedOnce) {
  FakeCoordinator coord(port_, {});
  auto ship = start_ship();
  auto msg = [](const std::string& topic) {
    nk_net::BagMsg m;
    m.topic = topic;
    m.msg_type = "sensor_msgs/msg/Imu";
    return m;
  };
  auto wind = [&](std::vector<std::string> topics) {
    net::PacketKind::Wind w;
    for (const auto& t : topics) w.items.push_back(net::WindAt{msg(t), std::string("label")});
    return net::Packet::of(std::move(w));
  };
  // The empty middle batch must still be delivered as its own batch and acknowledged.
  const std::vector<std::vector<std::string>> batches = {{"/a", "/b", "/c"}, {}, {"/d"}};
  for (const auto& b : batches) coord.send("r", wind(b));

  for (std::size_t i = 0; i < batches.size(); ++i) {
    auto got = rt_->block_on(ship->wait_for_wind());
    ASSERT_TRUE(got.ok()) << got.error().message;
    std::vector<std::string> topics;
    for (const auto& m : *got) topics.push_back(m.topic);
    EXPECT_EQ(topics, batches[i]);
    // After batch i the total Ack count is i + 1, so each batch is acknowledged before the next is
    // read.
    EXPECT_TRUE(eventually([&] { return acks(coord) == i + 1; })) << "batch " << i;
  }
  // After the pause the total must still equal the batch count, ruling out late duplicate Acks.
  std::this_thread::sleep_for(200ms);  // a second Ack for any batch would arrive meanwhile
  EXPECT_EQ(acks(coord), batches.size());
}

// A Wind packet goes to the wind inbox and to the inbound broadcast as one packet: its large payloads
// (a point cloud, raw bytes) are read where the ship decoded them, not copied for each reader.
TEST_F(RoutingTest, WindPayloadsAreSharedByTheWindInboxAndTheBroadcast) {
  FakeCoordinator coord(port_, {});
  auto ship = start_ship();
  // The subscription exists before the Wind is sent, so the broadcast copy of it is among what it
  // receives.
  auto inbound = rt_->block_on(ship->subscribe_coordinator()).value().value();
  ros2_types::sensor_msgs::PointCloud2 cloud;
  // A 3 MiB cloud of 0x5a with byte 7 set to 1, so equality also checks content that is not one
  // repeated value.
  cloud.data.assign(std::size_t{3} << 20, 0x5a);
  cloud.data[7] = 1;
  nk_net::BagMsg points;
  points.topic = "/points";
  points.data.value = cloud;
  nk_net::BagMsg raw;
  raw.topic = "/raw";
  raw.data.value = nk_net::SensorTypeMapped::Any{.bytes = nk::SharedBytes(std::size_t{100'000}, 3)};
  net::PacketKind::Wind w;
  w.items = {net::WindAt{points, std::nullopt}, net::WindAt{raw, std::nullopt}};
  coord.send("r", net::Packet::of(w));

  auto got = rt_->block_on(ship->wait_for_wind());
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], points);
  EXPECT_EQ((*got)[1], raw);
  std::optional<net::Packet> broadcast;
  // Other inbound packets are skipped until the Wind arrives. Each recv waits at most 10 s, and a
  // timeout or a closed stream fails the assert.
  while (!broadcast) {
    auto item = rt_->block_on(nk::async::timeout(10s, inbound.recv()));
    ASSERT_TRUE(item.ok() && item->has_value());
    if ((*item)->first.kind.is<net::PacketKind::Wind>()) broadcast = std::move((*item)->first);
  }
  const auto& items = broadcast->kind.get_if<net::PacketKind::Wind>()->items;
  ASSERT_EQ(items.size(), 2u);
  const auto& inbox_cloud = std::get<ros2_types::sensor_msgs::PointCloud2>((*got)[0].data.value);
  const auto& broadcast_cloud = std::get<ros2_types::sensor_msgs::PointCloud2>(items[0].msg.data.value);
  // shares_with checks that both readers see the same buffer, not merely equal bytes.
  EXPECT_TRUE(inbox_cloud.data.shares_with(broadcast_cloud.data));
  EXPECT_TRUE(std::get<nk_net::SensorTypeMapped::Any>((*got)[1].data.value)
                  .bytes.shares_with(std::get<nk_net::SensorTypeMapped::Any>(items[1].msg.data.value).bytes));
}

TEST_F(RoutingTest, ConcurrentWindWaitsTakeOneBatchEach) {
  FakeCoordinator coord(port_, {});
  auto ship = start_ship();
  auto first = std::async(std::launch::async, [&] { return rt_->block_on(ship->wait_for_wind()); });
  auto second = std::async(std::launch::async, [&] { return rt_->block_on(ship->wait_for_wind()); });
  coord.send("r", net::Packet::of(net::PacketKind::Wind{}));
  auto ready = [](auto& f) { return f.wait_for(0ms) == std::future_status::ready; };
  ASSERT_TRUE(eventually([&] { return ready(first) || ready(second); }));
  // After this pause, exactly one of the two waits must have finished with the single batch.
  std::this_thread::sleep_for(200ms);  // the other one must still be waiting
  EXPECT_NE(ready(first), ready(second));
  // A second Wind releases the other waiter, so both futures end ok.
  coord.send("r", net::Packet::of(net::PacketKind::Wind{}));
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(second.get().ok());
}

}  // namespace
}  // namespace nk_sea::ship
