/*
 * Checks how `wait_for_packet` ends, using a broadcast channel of `Inbound` items that is filled
 * before the wait begins. Each wait runs to completion on a one-thread runtime with a predicate
 * and a `PacketWait` that sets lag handling, deadline and cancellation. The result is either the
 * wanted packet or an error, whose kind and sometimes exact text are checked. The second test
 * shows that the receiver keeps its position from one wait to the next.
 */
#include "nk_sea/client/packet_wait.hpp"

#include <nk_async/nk_async.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nk_sea::client::testing {
namespace {

using namespace std::chrono_literals;

// Ack is the packet the waits want; CoordinatorAlive is filler that the predicate rejects.
net::Packet ack() { return net::Packet::of(net::PacketKind::Ack{}); }
net::Packet alive() { return net::Packet::of(net::PacketKind::CoordinatorAlive{}); }
bool is_ack(const net::Packet& p) { return p.kind.is<net::PacketKind::Ack>(); }

// Each way a wait ends, with what was sent before it began (capacity 2: four packets make a lag of 2).
TEST(PacketWait, EndsCases) {
  // An unset `error` means the wait must return an Ack; an empty `message` means the error text is
  // not compared.
  struct Case {
    std::string name;
    std::vector<net::Packet> sent = {};
    bool close = false;
    bool cancel = false;
    std::optional<std::chrono::milliseconds> limit = std::nullopt;
    PacketWait::OnLag on_lag = PacketWait::OnLag::Wait;
    std::optional<nk::ErrorKind> error = std::nullopt;  // none: the Ack comes back
    std::string message = "";
  };
  const Case cases[] = {
      {.name = "packets it does not want are passed over", .sent = {alive(), alive(), ack()}},
      {.name = "a lag is logged and the wait goes on", .sent = {alive(), alive(), alive(), ack()}},
      {.name = "a lag ends the wait when asked to",
       .sent = {alive(), alive(), alive(), ack()},
       .on_lag = PacketWait::OnLag::Fail,
       .error = nk::ErrorKind::Lagged,
       .message = "fell behind the coordinator's packets while waiting for the test: 2 missed"},
      {.name = "a lag is logged and reported when asked to",
       .sent = {alive(), alive(), alive(), ack()},
       .on_lag = PacketWait::OnLag::Report,
       .error = nk::ErrorKind::Lagged,
       .message = "the test lagged by 2 messages"},
      {.name = "the deadline", .sent = {alive()}, .limit = 50ms, .error = nk::ErrorKind::TimedOut},
      {.name = "the token", .sent = {alive()}, .cancel = true, .error = nk::ErrorKind::Cancelled},
      {.name = "the token with a deadline as well", .cancel = true, .limit = 10s, .error = nk::ErrorKind::Cancelled},
      {.name = "every sender gone", .sent = {alive()}, .close = true, .error = nk::ErrorKind::Closed},
      {.name = "a wanted packet already there wins over a passed deadline", .sent = {ack()}, .limit = 0ms},
  };
  // One runtime serves all cases, but each case builds its own channel, so no queued packets or
  // lag carry over.
  auto rt = nk::async::Runtime::create(1).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Packets are sent before any receive, so the receiver's starting state is fixed before the
    // wait runs.
    auto [tx, rx] = nk::async::broadcast<Inbound>(2);
    for (const auto& p : c.sent) ASSERT_TRUE(tx.send(Inbound{p, std::nullopt}).ok());
    // Replacing the only sender drops its sending end, so the wait sees the channel closed once
    // the queued Alive has been passed over.
    if (c.close) tx = {};
    nk::async::CancellationToken token;
    // The token is cancelled before the wait starts. With nothing sent and a 10s deadline, the
    // expected Cancelled shows that cancellation wins over a deadline still in the future.
    if (c.cancel) token.cancel();
    PacketWait how{.on_lag = c.on_lag, .what = "the test"};
    // With a 0ms limit the deadline has already passed when the wait starts, yet that case expects
    // the queued Ack, so a ready packet is taken before the deadline counts.
    if (c.limit) how.deadline = nk::async::Clock::now() + *c.limit;
    if (c.cancel) how.cancel = token;
    auto got = rt->block_on(wait_for_packet(rx, is_ack, how));
    if (!c.error) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_TRUE(is_ack(*got));
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, *c.error) << got.error().message;
    if (!c.message.empty()) EXPECT_EQ(got.error().message, c.message);
  }
}

// The receiver keeps its place: the next wait starts after the packet the last one returned.
TEST(PacketWait, ASecondWaitTakesTheNextWantedPacket) {
  auto rt = nk::async::Runtime::create(1).value();
  auto [tx, rx] = nk::async::broadcast<Inbound>(8);
  std::vector<std::string> seen;
  // The predicate records every packet it is shown, so the test can see which packets each wait
  // examined.
  const auto wanted = [&](const net::Packet& p) {
    seen.push_back(is_ack(p) ? "ack" : "alive");
    return is_ack(p);
  };
  for (const auto& p : {alive(), ack(), alive(), ack()}) ASSERT_TRUE(tx.send(Inbound{p, std::nullopt}).ok());
  ASSERT_TRUE(rt->block_on(wait_for_packet(rx, wanted, {})).ok());
  ASSERT_TRUE(rt->block_on(wait_for_packet(rx, wanted, {})).ok());
  // The first wait stops at the first Ack and the second resumes at the third packet, so no packet
  // is shown twice and none is skipped.
  EXPECT_EQ(seen, (std::vector<std::string>{"alive", "ack", "alive", "ack"}));
}

}  // namespace
}  // namespace nk_sea::client::testing
