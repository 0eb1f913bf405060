// Bad arguments against a started rat: ship names the keys refuse, and exchange arguments that are
// refused before anything is asked. Afterwards the same process starts its ship and exchanges as
// if nothing had happened: the coordinator (nk_sea's scripted one) sees only the good calls, and a
// catch writes exactly the values it sent. Runs in a private network namespace: the ship's peer
// configuration listens on every interface.
#include <nk_rat/rat.h>

#include <nk_sea/net/data_payload.hpp>
#include <nk_testing/log_capture.hpp>
#include <nk_testing/netns.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "ship/sea_fixture.hpp"

namespace nk_rat::testing {
namespace {

using namespace std::chrono_literals;
using nk::log::Level;
using nk_sea::net::Packet;
using nk_sea::net::PacketKind;
using nk_testing::LogLine;

constexpr const char* kName = "argy";

struct Refusal {
  const char* name;
  std::function<std::int32_t()> call;
  std::int32_t status;
  std::string line;  // the one Error line of target "rat"
};

void expect_refusals(const std::vector<Refusal>& cases) {
  auto& capture = nk_testing::LogCapture::install({"rat"});
  capture.take();
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), c.status) << c.name;
    EXPECT_EQ(capture.take(), (std::vector<LogLine>{{Level::Error, "rat", c.line}})) << c.name;
  }
}

// The variable texts of every routing question the coordinator has received.
std::vector<std::string> questions(nk_sea::testing::FakeCoordinator& coordinator) {
  std::vector<std::string> out;
  for (const auto& p : coordinator.decoded(coordinator.packets())) {
    if (const auto* q = p.kind.get_if<PacketKind::VariableTaskRequest>()) out.push_back(q->text);
  }
  return out;
}

bool last_question_is(nk_sea::testing::FakeCoordinator& coordinator, const std::string& variable) {
  return nk_sea::testing::eventually([&] {
    const auto q = questions(coordinator);
    return !q.empty() && q.back() == variable;
  });
}

TEST(RatArgsNamespace, RefusedArgumentsLeaveTheShipWorking) {
  if (!nk_testing::in_private_network()) return;
  const std::uint16_t port = nk_testing::free_port();
  nk_sea::testing::FakeCoordinator coordinator(port, {.alive_every = 100ms});
  ::setenv("NEROK_COORD_ADDR", nk_testing::loopback_endpoint(port).c_str(), 1);

  const std::string long_name(64 * 1024, 'n');
  auto key_refusal = [](const std::string& shown, const char* why) {
    return fmt::format("Could not initialize Rat: Ship name \"{}\" cannot form a key: {}.", shown, why);
  };
  // Each refused start-up leaves no rat behind, so the next one may start.
  expect_refusals({
      {.name = "empty name",
       .call = [] { return rat_init("", 0); },
       .status = RAT_ERROR,
       .line = key_refusal("", "it is empty")},
      {.name = "name with '/'",
       .call = [] { return rat_init("a/b", 0); },
       .status = RAT_ERROR,
       .line = key_refusal("a/b", "it contains '/'")},
      {.name = "name with '*'",
       .call = [] { return rat_init("**", 0); },
       .status = RAT_ERROR,
       .line = key_refusal("**", "it contains '*'")},
      {.name = "name with '$'",
       .call = [] { return rat_init("a$b", 0); },
       .status = RAT_ERROR,
       .line = key_refusal("a$b", "it contains '$'")},
      {.name = "name ending in the padding character",
       .call = [] { return rat_init("argy#", 0); },
       .status = RAT_ERROR,
       .line = key_refusal("argy#", "it ends in '#', which cannot be told apart from name padding")},
      // The messaging layer refuses a key this long; the library reports it as its own fault.
      {.name = "64 KiB name",
       .call = [&] { return rat_init(long_name.c_str(), 0); },
       .status = RAT_INTERNAL,
       .line = "Unexpected internal fault: Failed to create data queryable"},
  });
  EXPECT_TRUE(coordinator.joins().empty()) << "a refused name joined";

  ASSERT_EQ(rat_init(kName, 0), RAT_OK);
  std::vector<std::int32_t> buffer{1, 2, 3, 4, 5, 6};
  const auto unchanged = buffer;
  const std::string dimension = "a 18446744073709551615 x 1 matrix has a dimension above 4294967295";
  expect_refusals({
      {.name = "second init",
       .call = [] { return rat_init(kName, 0); },
       .status = RAT_ERROR,
       .line = "Could not initialize Rat: Rat already initialized."},
      {.name = "null variable",
       .call = [&] { return rat_bacon_i32(nullptr, buffer.data(), 2, 3); },
       .status = RAT_ERROR,
       .line = "Failed to bacon: the variable name is a null pointer"},
      {.name = "variable not UTF-8",
       .call = [&] { return rat_bacon_i32("m\xFF", buffer.data(), 2, 3); },
       .status = RAT_INTERNAL,
       .line = "Unexpected internal fault: the variable name is not valid UTF-8"},
      {.name = "null buffer with a shape",
       .call = [] { return rat_bacon_i32("m", nullptr, 2, 3); },
       .status = RAT_ERROR,
       .line = "Failed to bacon: the buffer of a 2 x 3 matrix is a null pointer"},
      {.name = "negative rows",
       .call = [&] { return rat_bacon_i32("m", buffer.data(), static_cast<std::size_t>(-1), 1); },
       .status = RAT_ERROR,
       .line = "Failed to bacon: " + dimension},
      {.name = "bytes overflow a size",
       .call = [&] { return rat_bacon_i32("m", buffer.data(), 4294967295, 4294967295); },
       .status = RAT_ERROR,
       .line = "Failed to bacon: a 4294967295 x 4294967295 matrix does not fit in memory"},
  });
  EXPECT_EQ(buffer, unchanged);
  std::this_thread::sleep_for(300ms);  // time for a question that should not come
  EXPECT_TRUE(questions(coordinator).empty()) << "a refused call asked the coordinator";

  // Odd but valid variable texts reach the coordinator as they are.
  for (const std::string& variable : {std::string(""), std::string("a/b*$?#"), long_name}) {
    SCOPED_TRACE(variable.substr(0, 16));
    auto call = std::async(std::launch::async, [&] { return rat_bacon_i32(variable.c_str(), nullptr, 0, 0); });
    ASSERT_TRUE(last_question_is(coordinator, variable));
    coordinator.send(kName, Packet::of(PacketKind::RatAction{.variable = variable, .action = nk_sea::Action::Sail{}}));
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(call.get(), RAT_OK);
  }

  // A catch: the coordinator answers with a data id and puts the matrix there itself.
  auto call = std::async(std::launch::async, [&] { return rat_bacon_i32("m", buffer.data(), 2, 3); });
  ASSERT_TRUE(last_question_is(coordinator, "m"));
  constexpr std::uint32_t kId = 77;
  coordinator.send(kName, Packet::of(PacketKind::RatAction{.variable = "m",
                                                           .action = nk_sea::Action::Catch{.source = {}, .id = kId}}));
  const nk_sea::net::NetArray<std::int32_t> sent{
      .cols = 3,
      .data = {std::numeric_limits<std::int32_t>::min(), -1, 0, 1, 7, std::numeric_limits<std::int32_t>::max()},
      .rows = 2};
  nk_archive::Writer writer;
  ASSERT_TRUE(writer.write(sent).ok());
  const auto payload = nk_sea::net::build_data_payload(kId, static_cast<std::uint8_t>(nk_sea::VariableType::I32), "m",
                                                       writer.take().bytes());
  ASSERT_TRUE(coordinator.session().put(fmt::format("nerok/0/data/{}", kName), nk::zenoh::BytesView(payload)).ok());
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(call.get(), RAT_OK);
  EXPECT_EQ(buffer, sent.data);
}

}  // namespace
}  // namespace nk_rat::testing
