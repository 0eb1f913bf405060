/*
 * Converts timing settings to durations and checks that they agree. It supplies the default and
 * WAN timings and picks a reconnect policy from the QoS. It also keeps the connection generation
 * counter and its broadcast sender.
 */
#include "nk_sea/timing.hpp"

#include "nk_sea/net/qos.hpp"

namespace nk_sea {

std::chrono::nanoseconds Timing::ms(std::uint64_t v) {
  // A signed 64-bit nanosecond count ends after about 292 years; longer settings mean "never"
  // and saturate instead of wrapping into a short or negative wait.
  constexpr auto max = std::chrono::nanoseconds::max();
  // The millisecond count of nanoseconds::max is the largest setting representable; anything
  // larger returns max.
  if (v > static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(max).count())) {
    return max;
  }
  // Whole seconds plus the remaining milliseconds as nanoseconds; for example 1500 gives 1 s +
  // 500,000,000 ns.
  return std::chrono::seconds(v / 1000) + std::chrono::nanoseconds((v % 1000) * 1'000'000);
}

Timing program_timing() {
  // These defaults pass validate: 800 > 400 + 200 and the threshold is nonzero.
  return Timing{.heartbeat_interval_ms = 400,
                .heartbeat_suppress_ms = 200,
                .disconnect_timeout_ms = 800,
                .registration_timeout_ms = 2000,
                .peer_dead_threshold = 3};
}

nk::Result<void> Timing::validate() const {
  if (heartbeat_interval_ms == 0) {
    return nk::Error("Timing::heartbeat_interval_ms must be greater than zero");
  }
  // Equal values are accepted; only a suppress window longer than the interval fails.
  if (heartbeat_suppress_ms > heartbeat_interval_ms) {
    return nk::err(
        "Timing::heartbeat_suppress_ms ({}) must be <= heartbeat_interval_ms ({}), otherwise a "
        "heartbeat can be suppressed past the disconnect timeout",
        heartbeat_suppress_ms, heartbeat_interval_ms);
  }
  // Both addends are at most heartbeat_interval_ms here, so a wrapped sum would need an interval
  // above 2^63 ms; compare without adding to stay exact anyway.
  if (disconnect_timeout_ms <= heartbeat_interval_ms ||
      disconnect_timeout_ms - heartbeat_interval_ms <= heartbeat_suppress_ms) {
    // The sum is formed in 128 bits only for the message, so it prints exactly; for interval 400,
    // suppress 200 and disconnect 600, the check 600 - 400 <= 200 fails and the message shows 600.
    const unsigned __int128 sum = static_cast<unsigned __int128>(heartbeat_interval_ms) + heartbeat_suppress_ms;
    return nk::err(
        "Timing::disconnect_timeout_ms ({}) must be > heartbeat_interval_ms + heartbeat_suppress_ms "
        "({}), otherwise healthy nodes are declared dead",
        disconnect_timeout_ms, sum);
  }
  // A zero threshold is refused after the duration checks, so a settings set with several faults
  // reports only the first.
  if (peer_dead_threshold == 0) {
    return nk::Error("Timing::peer_dead_threshold must be greater than zero");
  }
  return nk::ok();
}

std::string to_string(const Timing& t) {
  return fmt::format(
      "Timing {{ heartbeat_interval_ms: {}, heartbeat_suppress_ms: {}, disconnect_timeout_ms: {}, "
      "registration_timeout_ms: {}, peer_dead_threshold: {} }}",
      t.heartbeat_interval_ms, t.heartbeat_suppress_ms, t.disconnect_timeout_ms, t.registration_timeout_ms,
      t.peer_dead_threshold);
}

ReconnectPolicy ReconnectPolicy::for_qos(const net::Qos& qos) {
  // Reliable QoS never reconnects; every other reliability always does.
  return qos.reliability == net::Reliability::Reliable ? never() : always();
}

NodeOptions NodeOptions::wan() {
  // 10000 > 2000 + 1000, so the WAN timing also passes validate.
  return NodeOptions{ReconnectPolicy::always(),
                     Timing{.heartbeat_interval_ms = 2000,
                            .heartbeat_suppress_ms = 1000,
                            .disconnect_timeout_ms = 10000,
                            .registration_timeout_ms = 15000,
                            .peer_dead_threshold = 3},
                     false};
}

ReconnectPolicy NodeOptions::reconnect_policy(const net::Qos& qos) const {
  // An explicitly set policy wins over the one derived from the QoS.
  return reconnect ? *reconnect : ReconnectPolicy::for_qos(qos);
}

ConnectionState::ConnectionState() {
  // Nobody listens at creation; the first receiving end goes at once.
  generation_tx = nk::async::broadcast<std::uint64_t>(GENERATION_CAPACITY).first;
}

std::uint64_t ConnectionState::advance_generation() {
  // fetch_add returns the old value, so adding 1 yields the new generation; a failed send (no
  // receivers) is ignored and the value is still returned.
  const std::uint64_t g = generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
  (void)generation_tx.send(g);
  return g;
}

}  // namespace nk_sea
