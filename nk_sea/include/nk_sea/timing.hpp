// A ship's timing settings, the options a program starts its ship with, what to do after the
// coordinator link is lost, and the lock-free view of that link.
#pragma once

#include <nk_async/broadcast.hpp>
#include <nk_common/result.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace nk_sea {

namespace net {
struct Qos;
}

// Every user writes all five values by name, with no defaults, since a zero or forgotten value
// would make a ship heartbeat in a loop or declare its peers dead at once; the build warns
// (-Wextra) of a value left out.
struct Timing {
  std::uint64_t heartbeat_interval_ms;
  std::uint64_t heartbeat_suppress_ms;
  std::uint64_t disconnect_timeout_ms;
  std::uint64_t registration_timeout_ms;
  std::uint32_t peer_dead_threshold;

  std::chrono::nanoseconds heartbeat_interval() const { return ms(heartbeat_interval_ms); }
  std::chrono::nanoseconds heartbeat_suppress() const { return ms(heartbeat_suppress_ms); }
  std::chrono::nanoseconds disconnect_timeout() const { return ms(disconnect_timeout_ms); }
  std::chrono::nanoseconds registration_timeout() const { return ms(registration_timeout_ms); }

  // The first inconsistency found, in a fixed order; a ship with such timing declares healthy
  // peers dead or suppresses heartbeats past the coordinator's patience.
  nk::Result<void> validate() const;

  bool operator==(const Timing&) const = default;

 private:
  // Whole seconds plus the remaining nanoseconds; saturates where nanoseconds run out.
  static std::chrono::nanoseconds ms(std::uint64_t v);
};

std::string to_string(const Timing& t);

// The timing both programs of the system start their ships with (the rat library and ros1_relay):
// a beat every 400 ms, none closer than 200 ms, the coordinator lost after 800 ms of silence, 2 s
// for a registration attempt, a peer dead after 3 failed pings.
Timing program_timing();

struct ReconnectPolicy {
  struct Never {
    bool operator==(const Never&) const = default;
  };
  struct Backoff {
    std::uint64_t initial_ms;
    std::uint64_t max_ms;
    bool operator==(const Backoff&) const = default;
  };
  std::variant<Never, Backoff> value;

  static ReconnectPolicy never() { return {Never{}}; }
  static ReconnectPolicy backoff(std::uint64_t initial_ms, std::uint64_t max_ms) {
    return {Backoff{initial_ms, max_ms}};
  }
  // The back-off preset: 250 ms doubling up to 10 s.
  static ReconnectPolicy always() { return backoff(250, 10000); }
  // A reliable ship stops when it loses the coordinator; the others keep trying.
  static ReconnectPolicy for_qos(const net::Qos& qos);

  bool is_never() const { return std::holds_alternative<Never>(value); }
  const Backoff* as_backoff() const { return std::get_if<Backoff>(&value); }
  bool operator==(const ReconnectPolicy&) const = default;
};

// Built with its timing written out, e.g. `NodeOptions{.reconnect = std::nullopt, .timing =
// {.heartbeat_interval_ms = 400, ...}, .bypass_action_cache = true}`.
struct NodeOptions {
  std::optional<ReconnectPolicy> reconnect;
  Timing timing;
  bool bypass_action_cache;

  // Slower timings and reconnection for wide-area links.
  static NodeOptions wan();
  ReconnectPolicy reconnect_policy(const net::Qos& qos) const;
};

// Lock-free view of a ship's coordinator link, shared by the ship, its client, the receiver link
// task and the connection supervisor. Those write the fields directly, with the same orderings as
// the setters here.
class ConnectionState {
 public:
  static constexpr std::size_t GENERATION_CAPACITY = 16;

  ConnectionState();
  static std::shared_ptr<ConnectionState> create() { return std::make_shared<ConnectionState>(); }

  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }
  bool is_connected() const noexcept { return connected.load(std::memory_order_acquire); }
  bool is_link_proven() const noexcept { return link_proven.load(std::memory_order_acquire); }
  bool is_heartbeating() const noexcept { return heartbeating.load(std::memory_order_acquire); }

  void mark_link_proven() noexcept { link_proven.store(true, std::memory_order_release); }
  void mark_link_unproven() noexcept { link_proven.store(false, std::memory_order_release); }

  // Counts one more successful re-registration and announces it; no subscriber is no error.
  std::uint64_t advance_generation();

  // Receives only the generations announced after this call.
  nk::async::BroadcastReceiver<std::uint64_t> subscribe() const { return generation_tx.subscribe(); }

  nk::async::BroadcastSender<std::uint64_t> generation_tx;
  std::atomic<bool> connected{true};
  std::atomic<bool> link_proven{false};
  std::atomic<bool> heartbeating{false};

 private:
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace nk_sea
