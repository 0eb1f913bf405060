// Large exchanges of one variable by an in-process rat against nk_sea's scripted coordinator,
// which answers each routing question as a case says and receives the shot matrices itself. A
// variable last shot is archived while its next question is out; these cases check that every
// shoot still carries the values of its own call under its own data id, and that a catch or a
// sail after a shoot gets nothing of the shot's archive. Runs in a private network namespace: the
// ship's peer configuration listens on every interface.
#include <nk_rat/rat.h>

#include <nk_sea/net/data_payload.hpp>
#include <nk_sea/ship/archived_message.hpp>
#include <nk_testing/netns.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "ship/sea_fixture.hpp"

namespace nk_rat::testing {
namespace {

using namespace std::chrono_literals;
using nk_sea::Action;
using nk_sea::net::NetArray;
using nk_sea::net::Packet;
using nk_sea::net::PacketKind;

constexpr const char* kName = "shooty";
constexpr const char* kTarget = "target";
constexpr std::size_t kRows = 700, kCols = 300;  // 1.6 MiB of f64

nk_sea::NetworkShipAddress target_address() {
  return {.ip = {},
          .port = 0,
          .ship = 0,
          .kind = nk_sea::ShipKind::Rat(kTarget),
          .node_mode = nk_sea::net::Qos{.reliability = nk_sea::net::Reliability::Reliable,
                                        .durability = nk_sea::net::Durability::Volatile}};
}

std::vector<double> matrix(double seed) {
  std::vector<double> m(kRows * kCols);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = seed + static_cast<double>(i) * 0.5;
  return m;
}

// What the target received: each payload's data id and matrix.
struct Received {
  std::uint32_t id;
  NetArray<double> array;
};

class Target {
 public:
  explicit Target(nk_sea::testing::FakeCoordinator& coordinator) {
    auto q =
        coordinator.session().declare_queryable(fmt::format("nerok/0/data/{}", kTarget), [this](nk::zenoh::Query q) {
          auto payload = q.payload();
          auto parsed = nk_sea::client::parse_data_payload(payload.value_or(nk::zenoh::Bytes{}));
          if (!parsed) {
            (void)q.reply_err(nk::zenoh::as_bytes(parsed.error().message));
            return;
          }
          const std::uint32_t id = parsed->data_id;
          auto message = nk_sea::ship::ArchivedMessage<NetArray<double>>::from_aligned_bytes(std::move(parsed->data));
          auto array = message ? message->deserialize() : nk::Result<NetArray<double>>(message.error());
          if (!array) {
            (void)q.reply_err(nk::zenoh::as_bytes(array.error().message));
            return;
          }
          {
            std::lock_guard lock(mu_);
            received_.push_back({id, std::move(array).value()});
          }
          const std::uint8_t ack = 0;
          (void)q.reply(std::span(&ack, 1));
        });
    EXPECT_TRUE(q.ok());
    if (q) queryable_.emplace(std::move(q).value());
  }
  std::vector<Received> take() {
    std::lock_guard lock(mu_);
    return std::exchange(received_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Received> received_;
  std::optional<nk::zenoh::Queryable> queryable_;
};

TEST(RatShootNamespace, EachLargeExchangeCarriesItsOwnCallsMatrix) {
  if (!nk_testing::in_private_network()) return;
  const std::uint16_t port = nk_testing::free_port();
  nk_sea::testing::FakeCoordinator coordinator(port, {.alive_every = 100ms});
  Target target(coordinator);
  ::setenv("NEROK_COORD_ADDR", nk_testing::loopback_endpoint(port).c_str(), 1);
  ASSERT_EQ(rat_init(kName, 0), RAT_OK);

  struct Step {
    const char* name;
    Action answer;
    double seed;                   // the host's matrix at the call
    std::optional<double> caught;  // for a catch: the matrix put under its id
  };
  const Action::Shoot shoot7{.targets = {target_address()}, .id = 7};
  const Action::Shoot shoot8{.targets = {target_address()}, .id = 8};
  const std::vector<Step> steps = {
      {"first shoot", shoot7, 1, std::nullopt},
      {"shoot with new values", shoot7, 2, std::nullopt},
      {"shoot under another id", shoot8, 3, std::nullopt},
      {"catch after shoots", Action::Catch{.source = {}, .id = 9}, 4, 40},
      {"sail after a catch", Action::Sail{}, 5, std::nullopt},
      {"shoot again", shoot8, 6, std::nullopt},
      {"sail after a shoot", Action::Sail{}, 7, std::nullopt},
  };
  std::size_t asked = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    std::vector<double> buffer = matrix(step.seed);
    auto call = std::async(std::launch::async, [&] { return rat_bacon_f64("pos", buffer.data(), kRows, kCols); });
    ASSERT_TRUE(nk_sea::testing::eventually([&] {
      std::size_t n = 0;
      for (const auto& p : coordinator.decoded(coordinator.packets()))
        n += p.kind.is<PacketKind::VariableTaskRequest>();
      return n == asked + 1;
    }));
    ++asked;
    coordinator.send(kName, Packet::of(PacketKind::RatAction{.variable = "pos", .action = step.answer}));
    if (step.caught) {
      const NetArray<double> sent{.cols = kCols, .data = matrix(*step.caught), .rows = kRows};
      nk_archive::Writer writer;
      ASSERT_TRUE(writer.write(sent).ok());
      const auto payload = nk_sea::net::build_data_payload(9, static_cast<std::uint8_t>(nk_sea::VariableType::F64),
                                                           "pos", writer.take().bytes());
      ASSERT_TRUE(coordinator.session().put(fmt::format("nerok/0/data/{}", kName), nk::zenoh::BytesView(payload)).ok());
    }
    ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(call.get(), RAT_OK);

    const auto received = target.take();
    if (const auto* shoot = step.answer.get_if<Action::Shoot>()) {
      ASSERT_EQ(received.size(), 1u);
      EXPECT_EQ(received[0].id, shoot->id);
      EXPECT_EQ(received[0].array.rows, kRows);
      EXPECT_EQ(received[0].array.cols, kCols);
      EXPECT_TRUE(received[0].array.data == matrix(step.seed)) << "the shot carried other values than the call's";
      EXPECT_TRUE(buffer == matrix(step.seed)) << "a shoot changed the host's matrix";
    } else {
      EXPECT_TRUE(received.empty());
      EXPECT_TRUE(buffer == matrix(step.caught.value_or(step.seed)));
    }
  }
  rat_deinit();
}

}  // namespace
}  // namespace nk_rat::testing
