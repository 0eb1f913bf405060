/*
 * Tests `CoordinatorImpl` through its queued packets and captured log lines. Ships are registered
 * with `make_client` and `register_client`, and the fixture keeps each ship's `PacketDrain` so
 * tests can empty it with `try_recv`. The covered paths are `rat_action_send` in waiting and
 * immediate mode, `convert_action` with per-route QoS overrides, `push_routes_for_var` mirroring
 * shoots as catches, `blow_wind` wrapping, the request queue, and behaviour once a packet queue or
 * the ship-announcement channel is closed. Waits on ships not yet registered are spawned tasks
 * that are polled for completion.
 */
#include <nk_sea/coordinator/coordinator.hpp>

#include <nk_testing/log_capture.hpp>
#include <nk_testing/wait.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nk_sea::coordinator {
namespace {

using namespace std::chrono_literals;
using nk::async::Task;
using nk_net::ActionPlan;
using Line = nk_testing::LogLine;

// The capture that the rest of this test binary installs too.
nk_testing::LogCapture& capture() { return nk_testing::LogCapture::install({"nk_sea", "rat", "ros1_relay"}); }
using Level = nk::log::Level;

// Log target carried by the coordinator's lines, used in the expected `Line` entries.
constexpr const char* T = "nk_sea::coordinator";

// Address, ship and port are zero, so address comparisons depend only on the ship name and its
// QoS.
NetworkShipAddress address_of(std::string name, net::Reliability r = net::Reliability::Reliable) {
  return NetworkShipAddress{.ip = {},
                            .port = 0,
                            .ship = 0,
                            .kind = ShipKind::Rat(std::move(name)),
                            .node_mode = net::Qos{.reliability = r, .durability = net::Durability::Volatile}};
}

ActionPlan shoot(std::vector<std::string> targets, std::uint32_t id) {
  return ActionPlan::Shoot{.targets = std::move(targets), .route_id = id};
}
ActionPlan catch_from(std::string source, std::uint32_t id) {
  return ActionPlan::Catch{.source = std::move(source), .route_id = id};
}

// The packet form the coordinator is expected to queue for a ship; `locked` defaults to false as
// in most sends.
net::Packet rat_action(std::string variable, Action action, bool locked = false) {
  return net::Packet::of(
      net::PacketKind::RatAction{.variable = std::move(variable), .action = std::move(action), .locked = locked});
}

class CoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The capture is shared across the test binary; taking it here discards lines left by earlier
    // tests, so each test compares only its own.
    capture().take();
    // Two workers let spawned tasks progress while the test thread sleeps in `finishes_within` or
    // blocks in `run`.
    rt = nk::async::Runtime::create(2).value();
  }

  template <class T>
  auto run(Task<T> task) {
    return rt->block_on(std::move(task));
  }

  // Registers a ship and keeps the receiving end of its packet queue.
  void add(const std::string& name, net::Reliability r = net::Reliability::Reliable) {
    // Queue capacity 8; the receiving end is kept in `queues` because dropping it closes the
    // ship's packet queue, as `ClosedPacketQueue` relies on.
    NewClient c = make_client(address_of(name, r), 8);
    queues[name] = std::move(c.packets);
    (void)run(coord.register_client(name, std::move(c.info)));
  }

  // Everything queued for a ship so far.
  std::vector<net::Packet> drain(const std::string& name) {
    std::vector<net::Packet> out;
    // `try_recv` does not block, so this returns only what is already queued and stops at the
    // first empty read.
    for (auto p = queues.at(name).try_recv(); p.has_value(); p = queues.at(name).try_recv()) {
      out.push_back(std::move(p).value());
    }
    return out;
  }

  std::shared_ptr<nk::async::Runtime> rt;
  CoordinatorImpl coord = CoordinatorImpl::create();
  // Erasing an entry drops that ship's receiving end.
  std::map<std::string, PacketDrain> queues;
};

template <class H>
bool finishes_within(H& handle, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!handle.is_finished()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST_F(CoordinatorTest, WaitingSendIsQueuedOnceTheShipRegisters) {
  // Not immediate, so the send waits for ship B to register before it queues anything.
  auto h = rt->spawn(coord.rat_action_send("B", "pose", ActionPlan::Sail{}, /*locked=*/true, /*immediate=*/false));
  add("other");
  // Another ship's announcement does not end the wait.
  EXPECT_FALSE(finishes_within(h, 50ms));
  add("B");
  ASSERT_TRUE(finishes_within(h, 2s));
  auto r = run(h.join());
  ASSERT_TRUE(r.ok() && r->ok());
  // The queued packet carries `locked=true` as passed; "other" gets nothing.
  EXPECT_EQ(drain("B"), std::vector<net::Packet>{rat_action("pose", Action::Sail{}, true)});
  EXPECT_TRUE(drain("other").empty());
}

TEST_F(CoordinatorTest, ImmediateSendToAnUnknownShipSucceedsWithoutSending) {
  add("A");
  // Immediate mode does not wait for B: it returns ok with nothing queued anywhere.
  EXPECT_TRUE(run(coord.rat_action_send("B", "pose", ActionPlan::Sail{}, false, /*immediate=*/true)).ok());
  EXPECT_TRUE(drain("A").empty());
}

// Senders race the drain: each packet is put either by its sender (nothing queued ahead) or by the
// drain, and every sender's packets must still come out in the order it sent them.
TEST_F(CoordinatorTest, PacketsOfEachSenderArePutInOrderWhetherPutDirectlyOrDrained) {
  // 4 senders × 500 packets = 2000 packets through a queue of capacity 8, so senders are often
  // blocked and the drain competes with direct puts.
  constexpr int kSenders = 4;
  constexpr int kEach = 500;
  NewClient c = make_client(address_of("A"), 8);
  std::mutex mu;
  std::vector<std::pair<int, int>> put;  // (sender, sequence)
  // The put hook parses the "sender-sequence" text of each packet into the order in which packets
  // were actually put.
  c.packets.set_put([&](const net::Packet& p) {
    const std::string& v = p.kind.get_if<net::PacketKind::VariableTaskRequest>()->text;
    std::lock_guard lock(mu);
    put.emplace_back(std::stoi(v.substr(0, v.find('-'))), std::stoi(v.substr(v.find('-') + 1)));
  });
  // Delivers each received packet. `c.info` still holds a sending end, so `recv` never ends on its
  // own and the task is aborted at the end.
  auto drain = rt->spawn([d = std::move(c.packets)]() mutable -> Task<void> {
    while (auto p = co_await d.recv()) d.deliver(*p);
  });
  std::vector<nk::async::JoinHandle<void>> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(rt->spawn([q = c.info.packets, i]() -> Task<void> {
      for (int j = 0; j < kEach; ++j) {
        EXPECT_TRUE(
            (co_await q.send(net::Packet::of(net::PacketKind::VariableTaskRequest{fmt::format("{}-{}", i, j)}))).ok());
      }
    }));
  }
  for (auto& s : senders) (void)run(s.join());
  // Senders finishing does not mean every packet has been put yet, so the test waits up to 10s for
  // all 2000.
  ASSERT_TRUE(nk_testing::wait_until(
      [&] {
        std::lock_guard lock(mu);
        return put.size() == std::size_t{kSenders * kEach};
      },
      10s));
  // `next[s]` is the sequence expected next from sender `s`; any gap or swap within one sender
  // fails the assertion.
  std::vector<int> next(kSenders, 0);
  std::lock_guard lock(mu);
  for (const auto& [sender, seq] : put) {
    ASSERT_EQ(seq, next[sender]) << "sender " << sender;
    ++next[sender];
  }
  drain.abort();
}

TEST_F(CoordinatorTest, ClosedPacketQueue) {
  add("A");
  // With the receiving end dropped, each case below sends into a closed queue.
  queues.erase("A");  // the program's drain is gone
  struct Case {
    const char* name;
    std::function<Task<nk::Result<void>>()> op;
    std::optional<std::string> error;
  };
  // Waiting sends and wind report the closed channel with their own prefix, while an immediate
  // send to the same ship still returns ok.
  const std::vector<Case> cases = {
      {.name = "waiting send",
       .op = [&] { return coord.rat_action_send("A", "v", ActionPlan::Sail{}, false, false); },
       .error = "Error while sending rat action: channel closed"},
      {.name = "immediate send",
       .op = [&] { return coord.rat_action_send("A", "v", ActionPlan::Sail{}, false, true); },
       .error = std::nullopt},
      {.name = "wind",
       .op = [&] { return coord.blow_wind("A", {}); },
       .error = "Error while sending wind: channel closed"},
  };
  for (const Case& c : cases) {
    auto r = run(c.op());
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message, *c.error) << c.name;
    } else {
      EXPECT_TRUE(r.ok()) << c.name;
    }
  }
}

TEST_F(CoordinatorTest, ConvertAction) {
  add("A");
  add("B", net::Reliability::TryReliable);
  add("C", net::Reliability::BestEffort);
  const net::Qos override_qos{.reliability = net::Reliability::Reliable, .durability = net::Durability::TransientLocal};
  // Overrides apply per ship and variable; only C's "pose" override matters for the conversions
  // below.
  coord.route_qos->set("C", "pose", override_qos);
  coord.route_qos->set("B", "other_variable", override_qos);  // another variable: not applied

  // C's expected shoot-target address, with its node mode replaced by the override.
  NetworkShipAddress c_overridden = address_of("C", net::Reliability::BestEffort);
  c_overridden.node_mode = override_qos;

  struct Case {
    const char* name;
    ActionPlan plan;
    nk::Result<Action> expected;
    std::vector<Line> logs;
  };
  // The catch case expects C's BestEffort address even though C has a "pose" override, so the
  // override changes shoot targets but not a catch source. Unknown shoot targets are dropped with
  // a debug line, and a shoot with no registered target becomes Sail.
  const std::vector<Case> cases = {
      {.name = "sail", .plan = ActionPlan::Sail{}, .expected = Action(Action::Sail{}), .logs = {}},
      {.name = "catch from a registered source keeps its address",
       .plan = catch_from("C", 3),
       .expected = Action(Action::Catch{.source = address_of("C", net::Reliability::BestEffort), .id = 3}),
       .logs = {}},
      {.name = "catch from an unknown source",
       .plan = catch_from("X", 3),
       .expected = nk::Error("Unknown client."),
       .logs = {}},
      {.name = "shoot: override for one target only, order kept",
       .plan = shoot({"B", "C"}, 9),
       .expected =
           Action(Action::Shoot{.targets = {address_of("B", net::Reliability::TryReliable), c_overridden}, .id = 9}),
       .logs = {}},
      {.name = "shoot: unknown targets left out",
       .plan = shoot({"X", "A"}, 2),
       .expected = Action(Action::Shoot{.targets = {address_of("A")}, .id = 2}),
       .logs = {{Level::Debug, T, "Skipping disconnected target 'X' while routing 'pose'"}}},
      {.name = "shoot: no target registered becomes sail",
       .plan = shoot({"X", "Y"}, 2),
       .expected = Action(Action::Sail{}),
       .logs = {{Level::Debug, T, "Skipping disconnected target 'X' while routing 'pose'"},
                {Level::Debug, T, "Skipping disconnected target 'Y' while routing 'pose'"}}},
  };
  for (const Case& c : cases) {
    auto r = run(coord.convert_action(c.plan, "pose"));
    ASSERT_EQ(r.ok(), c.expected.ok()) << c.name;
    if (r.ok()) {
      EXPECT_EQ(*r, *c.expected) << c.name;
    } else {
      EXPECT_EQ(r.error().message, c.expected.error().message) << c.name;
    }
    // Taking the capture after each case keeps one case's log lines out of the next case's
    // comparison.
    EXPECT_EQ(capture().take(), c.logs) << c.name;
  }
}

TEST_F(CoordinatorTest, SendOfAShootToUnregisteredTargetsSendsSail) {
  add("A");
  // The plan's only target is unregistered, so the conversion yields Sail and that is what A
  // receives.
  ASSERT_TRUE(run(coord.rat_action_send("A", "pose", shoot({"X"}, 1), false, false)).ok());
  EXPECT_EQ(drain("A"), std::vector<net::Packet>{rat_action("pose", Action::Sail{})});
}

TEST_F(CoordinatorTest, CatchFromAnUnknownSourceFailsTheSend) {
  add("A");
  // In both modes the failed conversion fails the send and nothing is queued for A.
  for (bool immediate : {false, true}) {
    auto r = run(coord.rat_action_send("A", "pose", catch_from("X", 1), false, immediate));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Unknown client.");
  }
  EXPECT_TRUE(drain("A").empty());
}

TEST_F(CoordinatorTest, PushRoutesSendsEveryRegisteredShipItsPlans) {
  add("A");
  add("B");
  add("#nerok");
  // "late" is in the rules but not registered; "ghost" is a catch source that never registered.
  nk_net::Rules rules;
  rules.variables["pose"] = {
      {.ship = "A", .plan = shoot({"B", "#nerok", "late"}, 7)},
      {.ship = "#nerok", .plan = shoot({"A"}, 8)},
      {.ship = "B", .plan = catch_from("ghost", 9)},
  };
  // "late" is dropped from A's shoot, and B's unconvertible catch does not make the push fail.
  ASSERT_TRUE(run(coord.push_routes_for_var("pose", rules)).ok());

  const auto a = address_of("A"), b = address_of("B"), nerok = address_of("#nerok");
  // A: the catch mirrored from #nerok's shoot, then its own shoot (without the unregistered target).
  EXPECT_EQ(drain("A"), (std::vector<net::Packet>{
                            rat_action("pose", Action::Catch{.source = nerok, .id = 8}),
                            rat_action("pose", Action::Shoot{.targets = {b, nerok}, .id = 7}),
                        }));
  // B: the catch mirrored from A; its own catch from "ghost" cannot be converted.
  EXPECT_EQ(drain("B"), (std::vector<net::Packet>{rat_action("pose", Action::Catch{.source = a, .id = 7})}));
  // `#nerok` is expected to receive nothing: neither its own shoot nor a catch mirrored from A's
  // shoot toward it.
  EXPECT_TRUE(drain("#nerok").empty());
  const auto logs = capture().take();
  // The conversion failure for B appears only as a debug line, in this exact text.
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      Line{Level::Debug, T, "push_routes_for_var: cannot convert action for B: Unknown client."}),
            logs.end());
}

TEST_F(CoordinatorTest, BlowWindWrapsEachMessageInOrder) {
  add("W");
  nk_net::BagMsg first{.topic = "/imu",
                       .msg_type = "sensor_msgs/msg/Imu",
                       .extra = std::nullopt,
                       .data = nk_net::SensorTypeMapped::Imu{},
                       .qos = std::nullopt};
  nk_net::BagMsg second = first;
  second.topic = "/clock";
  second.data = nk_net::SensorTypeMapped::Clock{};

  // Each call queues one Wind packet, including a Wind with no items for an empty list. Items keep
  // their order and have no label.
  ASSERT_TRUE(run(coord.blow_wind("W", {})).ok());
  ASSERT_TRUE(run(coord.blow_wind("W", {first, second})).ok());
  using Wind = net::PacketKind::Wind;
  EXPECT_EQ(drain("W"), (std::vector<net::Packet>{
                            net::Packet::of(Wind{}),
                            net::Packet::of(Wind{.items = {{.msg = first, .label = std::nullopt},
                                                           {.msg = second, .label = std::nullopt}}}),
                        }));
}

TEST_F(CoordinatorTest, RequestQueueWaitsForTheShipAndSeesOnlyLaterRequests) {
  // Spawned before R registers, so the call must wait for the announcement.
  auto h = rt->spawn(coord.rat_action_request_queue("R"));
  NewClient c = make_client(address_of("R"));
  auto requests = c.info.requests;
  (void)requests.send("before");  // no receiver yet: dropped
  (void)run(coord.register_client("R", std::move(c.info)));
  ASSERT_TRUE(finishes_within(h, 2s));
  auto rx = run(h.join());
  ASSERT_TRUE(rx.ok() && rx->ok());
  ASSERT_TRUE(requests.send("after").ok());
  auto got = (**rx).try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "after");
  // The wait logs one debug line and nothing else.
  EXPECT_EQ(capture().take(), (std::vector<Line>{{Level::Debug, T, "trying to get request queue"}}));
}

TEST_F(CoordinatorTest, WaitEndsWhenAnnouncementsClose) {
  // The copy shares the announcement channel, so both copies' sending ends must be reset before
  // the wait for "nobody" ends with the closed-channel error.
  CoordinatorImpl other = coord;
  auto h = rt->spawn(other.blow_wind("nobody", {}));
  EXPECT_FALSE(finishes_within(h, 20ms));
  // Every sending end of the announcements gone.
  other.new_clients = {};
  coord.new_clients = {};
  ASSERT_TRUE(finishes_within(h, 2s));
  auto r = run(h.join());
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().message, "Client notification channel closed");
}

}  // namespace
}  // namespace nk_sea::coordinator
