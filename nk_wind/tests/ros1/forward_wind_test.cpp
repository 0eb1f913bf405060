#include <nk_wind/ros1/forward_wind.hpp>

#include <nk_async/nk_async.hpp>
#include <nk_testing/log_capture.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace nk_wind::ros1::testing {
namespace {

using namespace std::chrono_literals;

WindBatch batch_on(std::string topic) {
  nk_net::BagMsg m;
  m.topic = std::move(topic);
  return {m};
}

// A ship's wind reception, fed by the test. Once the feed closes, every wait fails at once, as
// Ship::wait_for_wind does once its inbox is closed.
struct FakeShip {
  nk::async::UnboundedSender<nk::Result<WindBatch>> feed;
  WindSource source;
};

FakeShip fake_ship(nk::Result<void> end_status) {
  auto [tx, rx] = nk::async::unbounded_channel<nk::Result<WindBatch>>();
  auto inbox = std::make_shared<nk::async::UnboundedReceiver<nk::Result<WindBatch>>>(std::move(rx));
  WindSource source{
      .next = [inbox]() -> nk::async::Task<nk::Result<WindBatch>> {
        auto item = co_await inbox->recv();
        if (!item) co_return nk::err("Wind channel closed");
        co_return std::move(*item);
      },
      .shutdown = {},
      .end_status = [end_status]() -> nk::async::Task<nk::Result<void>> { co_return end_status; },
  };
  return {std::move(tx), std::move(source)};
}

std::vector<std::string> topics(const std::vector<WindBatch>& batches) {
  std::vector<std::string> out;
  for (const auto& b : batches)
    for (const auto& m : b) out.push_back(m.topic);
  return out;
}

struct Ending {
  std::vector<WindBatch> forwarded;  // everything the channel held before it closed
  nk::Result<void> result = nk::ok();
};

// Feeds `items`, lets the task run for `running`, shuts the ship down and collects the rest.
Ending run(FakeShip ship, std::vector<nk::Result<WindBatch>> items, std::chrono::milliseconds running,
           bool close_feed) {
  auto rt = nk::async::Runtime::create(2);
  if (!rt) throw std::runtime_error(rt.error().message);
  for (auto& i : items) {
    if (!ship.feed.send(std::move(i))) throw std::runtime_error("feed refused");
  }
  if (close_feed) ship.feed = {};
  auto shutdown = ship.source.shutdown;
  auto [tx, rx] = nk::async::unbounded_channel<WindBatch>();
  auto ended = (*rt)->block_on([](WindSource source, nk::async::UnboundedSender<WindBatch> tx,
                                  nk::async::UnboundedReceiver<WindBatch> rx, nk::async::CancellationToken shutdown,
                                  std::chrono::milliseconds running) -> nk::async::Task<Ending> {
    auto task = nk::async::spawn(forward_wind(std::move(source), std::move(tx), 100ms));
    co_await nk::async::sleep(running);
    shutdown.cancel();
    Ending out;
    while (auto b = co_await rx.recv()) out.forwarded.push_back(std::move(*b));
    auto joined = co_await task.join();
    if (joined) {
      out.result = std::move(joined).value();
    } else {
      out.result = std::move(joined).error();
    }
    co_return out;
  }(std::move(ship.source), std::move(tx), std::move(rx), shutdown, running));
  if (!ended) throw std::runtime_error(ended.error().message);
  return std::move(ended).value();
}

// The relay's exit follows from why its ship shut down; batches handed over before stay queued
// for the publishing loop, in order.
TEST(ForwardWind, ShipShutdownEndsTheTaskWithItsReason) {
  struct Case {
    const char* name;
    nk::Result<void> end_status;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {.name = "torpedo", .end_status = nk::ok(), .error = ""},
      {.name = "lost link",
       .end_status = nk::err("Wind(\"w\") lost its coordinator link"),
       .error = "Wind(\"w\") lost its coordinator link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = run(fake_ship(c.end_status), {batch_on("/a"), batch_on("/b"), batch_on("/c")}, 200ms, false);
    EXPECT_EQ(topics(e.forwarded), (std::vector<std::string>{"/a", "/b", "/c"}));
    EXPECT_EQ(e.result.ok() ? "" : e.result.error().message, c.error);
  }
}

// A failed wait is logged and the next one follows; a failure that repeats at once does not spin.
TEST(ForwardWind, FailedWaitsAreLoggedAndPaced) {
  auto& capture = nk_testing::LogCapture::install({"ros1_relay"});
  capture.take();
  const auto e =
      run(fake_ship(nk::ok()), {nk::err("Failed to send wind ack: closed"), batch_on("/after")}, 550ms, true);
  EXPECT_EQ(topics(e.forwarded), std::vector<std::string>{"/after"});
  const auto lines = capture.take_text();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "ERROR ros1_relay: Failed to send wind ack: closed");
  std::size_t closed = 0;
  for (const auto& l : lines) closed += l == "ERROR ros1_relay: Wind channel closed";
  EXPECT_EQ(closed + 1, lines.size()) << "only the wait failures are logged";
  // One failure per pause of 100 ms over about 550 ms; without the pause, thousands.
  EXPECT_GE(closed, 2u);
  EXPECT_LE(closed, 8u);
}

TEST(ForwardWind, EndsWhenThePublishingLoopIsGone) {
  auto rt = nk::async::Runtime::create(1);
  ASSERT_TRUE(rt.ok());
  auto ship = fake_ship(nk::err("not asked"));
  ASSERT_TRUE(ship.feed.send(batch_on("/dropped")).ok());
  auto [tx, rx] = nk::async::unbounded_channel<WindBatch>();
  rx = {};
  auto r = (*rt)->block_on(forward_wind(std::move(ship.source), std::move(tx)));
  EXPECT_TRUE(r.ok()) << r.error().message;
}

}  // namespace
}  // namespace nk_wind::ros1::testing
