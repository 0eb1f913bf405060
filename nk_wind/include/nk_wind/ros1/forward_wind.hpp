// The relay's forwarding task: turns the ship's wind reception into a stream of batches for the
// publishing loop, and ends when the ship shuts down, saying why.
//
// Rules for callers:
// - the task is the only caller of `WindSource::next`, so batches enter the channel in the order
//   in which their Wind packets were received;
// - the channel is unbounded: when publishing is slower than the wind, batches queue in memory;
// - the task ends (and drops its sending end, which closes the channel once it is drained) when the
//   receiving end is gone or when `WindSource::shutdown` is cancelled.
#pragma once

#include <nk_async/cancellation.hpp>
#include <nk_async/channel.hpp>
#include <nk_async/runtime.hpp>
#include <nk_common/result.hpp>
#include <nk_wind/ros1/wind_batches.hpp>

#include <chrono>
#include <functional>

namespace nk_wind::ros1 {

// After a failed wait for wind: a failure that repeats at once (a closed inbox) would otherwise
// spin and write one ERROR line per attempt.
inline constexpr std::chrono::milliseconds kWindRetryPause{200};

struct WindSource {
  // Takes the next Wind packet, acknowledges it and returns its messages (Ship::wait_for_wind).
  std::function<nk::async::Task<nk::Result<WindBatch>>()> next;
  // Cancelled when the ship shuts down (a torpedo, or a lost coordinator link it does not renew).
  nk::async::CancellationToken shutdown;
  // Asked once `shutdown` is cancelled: success when the ship was shut down on purpose, else why
  // it was lost.
  std::function<nk::async::Task<nk::Result<void>>()> end_status;
};

// Hands every batch over to `batches` until the ship shuts down (the result of `end_status`) or the
// receiving end is gone (success). A failed wait is logged at ERROR, target ros1_relay, with the
// error's text alone, and the next wait starts after `retry_pause`.
nk::async::Task<nk::Result<void>> forward_wind(WindSource source, nk::async::UnboundedSender<WindBatch> batches,
                                               std::chrono::milliseconds retry_pause = kWindRetryPause);

}  // namespace nk_wind::ros1
