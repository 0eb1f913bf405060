#include "client/link_slot.hpp"

#include <nk_async/nk_async.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace nk_sea::client::testing {
namespace {

using namespace std::chrono_literals;

net::Packet request(std::string variable) {
  return net::Packet::of(net::PacketKind::VariableTaskRequest{std::move(variable)});
}

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 2s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A Link as a registration builds one, with stand-ins for its three tasks: a drain that records
// what the ship sends (it puts nothing in place, so every send queues), a heartbeat reader, and a
// receiver that holds the broadcast's other sending end and waits until it is stopped.
struct Attempt {
  std::unique_ptr<Link> link;
  std::vector<nk::async::JoinHandle<void>> tasks;
  std::shared_ptr<std::atomic<int>> drained = std::make_shared<std::atomic<int>>(0);
};

Attempt make_attempt(std::size_t outbound_capacity) {
  Attempt a;
  auto [out_tx, out_rx] = put_queue<net::Packet>(outbound_capacity);
  auto [beat_tx, beat_rx] = nk::async::channel<Signal>(1);
  auto [in_tx, first_rx] = nk::async::broadcast<Inbound>(4);
  {
    auto unused = std::move(first_rx);
  }
  a.tasks.push_back(
      nk::async::spawn([](PutDrain<net::Packet> rx, std::shared_ptr<std::atomic<int>> n) -> nk::async::Task<void> {
        // Takes one packet, then stops taking: a stalled forwarder, whose queue then fills.
        if (co_await rx.recv()) ++*n;
        co_await nk::async::sleep(std::chrono::hours(1));
      }(std::move(out_rx), a.drained)));
  a.tasks.push_back(nk::async::spawn([](nk::async::Receiver<Signal> rx) -> nk::async::Task<void> {
    while (co_await rx.recv()) {
    }
  }(std::move(beat_rx))));
  a.tasks.push_back(nk::async::spawn([](nk::async::BroadcastSender<Inbound> held) -> nk::async::Task<void> {
    co_await nk::async::sleep(std::chrono::hours(1));
    (void)held;
  }(in_tx)));
  std::vector<nk::async::AbortHandle> handles;
  for (const auto& t : a.tasks) handles.push_back(t.abort_handle());
  a.link = std::make_unique<Link>(std::move(out_tx), std::move(in_tx), std::move(beat_tx), std::move(handles));
  return a;
}

// What a ship holds of a replaced attempt: its tasks end, and ends copied out of it earlier fail
// at once (a full outbound queue included) instead of waiting for a forwarder that is gone; the
// slot then hands out the new attempt's ends.
TEST(LinkSlot, ReplacingALinkEndsItsTasksAndClosesTheEndsHandedOut) {
  auto rt = nk::async::Runtime::create(2).value();
  rt->block_on([]() -> nk::async::Task<void> {
    LinkSlot slot;
    EXPECT_FALSE(slot.coordinator_send());
    EXPECT_FALSE(slot.subscribe());
    EXPECT_FALSE(slot.heartbeat_path());
    EXPECT_FALSE(slot.ends());

    auto first = make_attempt(1);
    auto first_tasks = std::move(first.tasks);
    slot.replace(std::move(first.link));
    auto old_out = slot.coordinator_send();
    auto old_in = slot.subscribe();
    auto old_beat = slot.heartbeat_path();
    EXPECT_TRUE(old_out && old_in && old_beat);
    // One packet is taken by the stalled drain, one fills the queue: a third would wait.
    EXPECT_TRUE((co_await old_out->send(request("a"))).ok());
    EXPECT_TRUE(eventually([&] { return first.drained->load() == 1; }));
    EXPECT_EQ(old_out->try_send(request("b")), nk::async::TrySend::sent);
    EXPECT_EQ(old_out->try_send(request("c")), nk::async::TrySend::full);

    auto second = make_attempt(4);
    slot.replace(std::move(second.link));
    for (auto& t : first_tasks) {
      auto ended = co_await nk::async::timeout(2s, t.join());
      EXPECT_TRUE(ended.ok()) << "a task of the replaced link still runs";
    }
    auto blocked = co_await nk::async::timeout(2s, old_out->send(request("c")));
    EXPECT_TRUE(blocked.ok()) << "a send into the replaced link's full queue waits";
    if (blocked.ok()) EXPECT_TRUE(!blocked->ok() && blocked->error().is(nk::ErrorKind::Closed));
    auto heard = co_await nk::async::timeout(2s, old_in->recv());
    EXPECT_TRUE(heard.ok() && heard->is_closed()) << "a subscription of the replaced link is not closed";
    EXPECT_EQ(old_beat->try_send(Signal{}), nk::async::TrySend::closed);

    auto ends = slot.ends();
    EXPECT_TRUE(ends);
    if (!ends) co_return;
    EXPECT_TRUE((co_await ends->first.send(request("d"))).ok());
    EXPECT_TRUE(eventually([&] { return second.drained->load() == 1; }));
    for (auto& t : second.tasks) EXPECT_FALSE(t.is_finished());
  }());
}

}  // namespace
}  // namespace nk_sea::client::testing
