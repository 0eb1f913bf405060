/*
 * Tests the timing settings for heartbeats, disconnect detection and registration, the reconnect
 * policy NodeOptions picks for a QoS, and the generation counter of ConnectionState.
 * Timing::validate runs its checks in a fixed order and reports only the first failure, so rows
 * breaking two rules show which one wins. The duration accessors turn millisecond fields into
 * chrono values and saturate where nanoseconds would overflow. ConnectionState subscribers get
 * only the generations advanced after they subscribe, from a bounded backlog that reports how many
 * were dropped.
 */
#include "nk_sea/timing.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <type_traits>

#include "nk_sea/net/qos.hpp"

namespace nk_sea {
namespace {

using namespace std::chrono_literals;
using net::Durability;
using net::Qos;
using net::Reliability;

// A Timing is a plain record written field by field, and a NodeOptions carries one; the build
// refuses a list that leaves a field out (-Werror=missing-field-initializers).
static_assert(std::is_aggregate_v<Timing>);
static_assert(std::is_aggregate_v<NodeOptions>);

// Pairs a Timing with the whole message validate must return, compared as an exact string.
struct ValidateCase {
  const char* name;
  Timing timing;
  const char* error;  // nullptr: valid
};

TEST(TimingValidate, ReportsTheFirstFailingCheck) {
  // The rows show this check order: interval above zero, suppress at most interval, disconnect
  // strictly above interval plus suppress, then threshold above zero. registration_timeout_ms is
  // not checked, as the zero row passes.
  const ValidateCase cases[] = {
      {"rat and ros1_relay",
       {.heartbeat_interval_ms = 400,
        .heartbeat_suppress_ms = 200,
        .disconnect_timeout_ms = 800,
        .registration_timeout_ms = 2000,
        .peer_dead_threshold = 3},
       nullptr},
      {"wan",
       {.heartbeat_interval_ms = 2000,
        .heartbeat_suppress_ms = 1000,
        .disconnect_timeout_ms = 10000,
        .registration_timeout_ms = 15000,
        .peer_dead_threshold = 3},
       nullptr},
      {"suppress_equal_to_interval",
       {.heartbeat_interval_ms = 400,
        .heartbeat_suppress_ms = 400,
        .disconnect_timeout_ms = 801,
        .registration_timeout_ms = 2000,
        .peer_dead_threshold = 3},
       nullptr},
      {"registration_zero",
       {.heartbeat_interval_ms = 400,
        .heartbeat_suppress_ms = 200,
        .disconnect_timeout_ms = 800,
        .registration_timeout_ms = 0,
        .peer_dead_threshold = 3},
       nullptr},
      {"interval_zero_hides_threshold_zero",
       {.heartbeat_interval_ms = 0,
        .heartbeat_suppress_ms = 0,
        .disconnect_timeout_ms = 800,
        .registration_timeout_ms = 2000,
        .peer_dead_threshold = 0},
       "Timing::heartbeat_interval_ms must be greater than zero"},
      {"suppress_above_interval",
       {.heartbeat_interval_ms = 400,
        .heartbeat_suppress_ms = 401,
        .disconnect_timeout_ms = 5000,
        .registration_timeout_ms = 2000,
        .peer_dead_threshold = 3},
       "Timing::heartbeat_suppress_ms (401) must be <= heartbeat_interval_ms (400), otherwise a "
       "heartbeat can be suppressed past the disconnect timeout"},
      {"disconnect_equal_to_sum",
       {.heartbeat_interval_ms = 400,
        .heartbeat_suppress_ms = 200,
        .disconnect_timeout_ms = 600,
        .registration_timeout_ms = 2000,
        .peer_dead_threshold = 3},
       "Timing::disconnect_timeout_ms (600) must be > heartbeat_interval_ms + heartbeat_suppress_ms "
       "(600), otherwise healthy nodes are declared dead"},
      {"disconnect_below_interval",
       {.heartbeat_interval_ms = 400,
        .heartbeat_suppress_ms = 200,
        .disconnect_timeout_ms = 100,
        .registration_timeout_ms = 2000,
        .peer_dead_threshold = 3},
       "Timing::disconnect_timeout_ms (100) must be > heartbeat_interval_ms + heartbeat_suppress_ms "
       "(600), otherwise healthy nodes are declared dead"},
      // The sum exceeds 64 bits; it must be compared and printed exactly, not wrapped.
      {"sum_beyond_64_bits",
       {UINT64_MAX, UINT64_MAX, UINT64_MAX, 0, 1},
       "Timing::disconnect_timeout_ms (18446744073709551615) must be > heartbeat_interval_ms + "
       "heartbeat_suppress_ms (36893488147419103230), otherwise healthy nodes are declared dead"},
      {"threshold_zero",
       {.heartbeat_interval_ms = 400,
        .heartbeat_suppress_ms = 200,
        .disconnect_timeout_ms = 800,
        .registration_timeout_ms = 2000,
        .peer_dead_threshold = 0},
       "Timing::peer_dead_threshold must be greater than zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.timing.validate();
    if (c.error == nullptr) {
      // The message is streamed only when the check fails, that is when r does hold an error.
      EXPECT_TRUE(r.ok()) << r.error().message;
    } else {
      // Stopping here keeps error() from being read off a successful result.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(Timing, DurationsAndTextForm) {
  // Positional order is interval, suppress, disconnect, registration, threshold. Disconnect is
  // UINT64_MAX milliseconds.
  const Timing t{1500, 200, 18446744073709551615ull, 2000, 3};
  EXPECT_EQ(t.heartbeat_interval(), 1500ms);
  EXPECT_EQ(t.heartbeat_suppress(), 200ms);
  EXPECT_EQ(t.registration_timeout(), 2s);
  // Beyond what a nanosecond count holds the wait saturates instead of wrapping to a short one.
  EXPECT_EQ(t.disconnect_timeout(), std::chrono::nanoseconds::max());
  // 9'223'372'036'853 ms is about 1.8 ms below the largest nanosecond count
  // (9'223'372'036'854.775807 ms), so it converts exactly with no saturation.
  EXPECT_EQ((Timing{.heartbeat_interval_ms = 9'223'372'036'853ull,
                    .heartbeat_suppress_ms = 0,
                    .disconnect_timeout_ms = 0,
                    .registration_timeout_ms = 0,
                    .peer_dead_threshold = 0})
                .heartbeat_interval(),
            std::chrono::milliseconds(9'223'372'036'853));
  // Each field appears as name: value, in declaration order, inside one pair of braces.
  EXPECT_EQ(to_string(Timing{.heartbeat_interval_ms = 400,
                             .heartbeat_suppress_ms = 200,
                             .disconnect_timeout_ms = 800,
                             .registration_timeout_ms = 2000,
                             .peer_dead_threshold = 3}),
            "Timing { heartbeat_interval_ms: 400, heartbeat_suppress_ms: 200, disconnect_timeout_ms: "
            "800, registration_timeout_ms: 2000, peer_dead_threshold: 3 }");
}

TEST(NodeOptions, ReconnectPolicyChoice) {
  const Timing t{.heartbeat_interval_ms = 400,
                 .heartbeat_suppress_ms = 200,
                 .disconnect_timeout_ms = 800,
                 .registration_timeout_ms = 2000,
                 .peer_dead_threshold = 3};
  // Expected default whenever no policy is given and the QoS is not Reliable, with arguments 250
  // and 10000.
  const auto backoff = ReconnectPolicy::backoff(250, 10000);
  // An empty explicit_policy lets the QoS decide. A given one wins over any QoS, as the last two
  // rows show.
  struct Case {
    std::optional<ReconnectPolicy> explicit_policy;
    Qos qos;
    ReconnectPolicy expected;
  } cases[] = {
      {std::nullopt, {Reliability::Reliable, Durability::Volatile}, ReconnectPolicy::never()},
      {std::nullopt, {Reliability::Reliable, Durability::TransientLocal}, ReconnectPolicy::never()},
      {std::nullopt, {Reliability::TryReliable, Durability::Volatile}, backoff},
      {std::nullopt, {Reliability::BestEffort, Durability::TransientLocal}, backoff},
      {ReconnectPolicy::never(), {Reliability::BestEffort, Durability::Volatile}, ReconnectPolicy::never()},
      {ReconnectPolicy::backoff(1, 2), {Reliability::Reliable, Durability::Volatile}, ReconnectPolicy::backoff(1, 2)},
  };
  for (const auto& c : cases) {
    // Positional order is explicit policy, timing, bypass_action_cache.
    NodeOptions o{c.explicit_policy, t, false};
    EXPECT_EQ(o.reconnect_policy(c.qos), c.expected);
  }
  // always() builds the very same backoff, so it equals the non-Reliable default.
  EXPECT_EQ(ReconnectPolicy::always(), backoff);

  // The wan preset fixes its policy to that backoff instead of leaving it to the QoS, and its
  // timing equals the "wan" row that validate accepts.
  const NodeOptions wan = NodeOptions::wan();
  EXPECT_EQ(wan.reconnect, std::optional(backoff));
  EXPECT_EQ(wan.timing, (Timing{.heartbeat_interval_ms = 2000,
                                .heartbeat_suppress_ms = 1000,
                                .disconnect_timeout_ms = 10000,
                                .registration_timeout_ms = 15000,
                                .peer_dead_threshold = 3}));
  EXPECT_FALSE(wan.bypass_action_cache);
  EXPECT_TRUE(wan.timing.validate().ok());
}

TEST(ConnectionState, FreshFlagsAndProvenToggle) {
  // A fresh state starts at generation 0, counted as connected but neither link-proven nor
  // heartbeating.
  ConnectionState s;
  EXPECT_EQ(s.generation(), 0u);
  EXPECT_TRUE(s.is_connected());
  EXPECT_FALSE(s.is_link_proven());
  EXPECT_FALSE(s.is_heartbeating());
  s.mark_link_proven();
  EXPECT_TRUE(s.is_link_proven());
  // Both marks flip only the proven flag; connection, heartbeat and generation stay as they were.
  s.mark_link_unproven();
  EXPECT_FALSE(s.is_link_proven());
  EXPECT_TRUE(s.is_connected());
  EXPECT_FALSE(s.is_heartbeating());
  EXPECT_EQ(s.generation(), 0u);
}

TEST(ConnectionState, SubscribersSeeOnlyLaterGenerationsAndLag) {
  ConnectionState s;
  EXPECT_EQ(s.advance_generation(), 1u);  // nobody listens yet: fine, and not seen later
  // A subscriber starts after generation 1, so its queue is empty until the next advance.
  auto rx = s.subscribe();
  EXPECT_TRUE(rx.try_recv().is_empty());
  EXPECT_EQ(s.advance_generation(), 2u);
  auto got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got.value(), 2u);

  // Falling more than 16 generations behind is reported, then the oldest kept one follows.
  for (int i = 0; i < 20; ++i) s.advance_generation();
  // The 20 advances publish generations 3 to 22. A backlog of 16 keeps 7 to 22, so 3, 4, 5 and 6
  // are dropped and the lag reports 4.
  auto lag = rx.try_recv();
  ASSERT_TRUE(lag.is_lagged());
  EXPECT_EQ(lag.missed(), 4u);
  auto next = rx.try_recv();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next.value(), 7u);
  // The counter includes every advance, even the one made before anyone subscribed.
  EXPECT_EQ(s.generation(), 22u);
}

}  // namespace
}  // namespace nk_sea
