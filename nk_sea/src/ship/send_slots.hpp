// The asynchronous half of the send path: per (target, variable) send slots, the detached send
// task that serves one TryReliable or BestEffort target, and the bookkeeping with which a shoot
// picks the one failure it reports.
//
// Rules for callers:
// - a pair has 8 slots; a try-reliable send may wait for one while fewer than 32 wait; a
//   best-effort send that finds no free slot is dropped by the shoot and never becomes a task;
// - a send task takes no lock, does not watch the ship's cancellation token and reports to nobody:
//   its outcome is only logged, and it ends at the latest after twice its send limit;
// - `SendSlots` copies share their semaphore and counter.
#pragma once

#include <nk_archive/buffer.hpp>
#include <nk_async/runtime.hpp>
#include <nk_async/sync.hpp>
#include <nk_common/result.hpp>
#include <nk_sea/net/qos.hpp>
#include <nk_sea/sea.hpp>
#include <nk_zenoh/zenoh.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace nk_sea::ship {

inline constexpr std::size_t kSlotsPerPair = 8;
inline constexpr std::size_t kMaxWaitingPerPair = 32;
inline constexpr std::chrono::milliseconds kTryReliableSendLimit{4000};
inline constexpr std::chrono::milliseconds kBestEffortSendLimit{5000};

struct SendSlots {
  std::shared_ptr<nk::async::Semaphore> slots;
  std::shared_ptr<std::atomic<std::size_t>> waiting;

  static SendSlots new_();
};

// One try-reliable send waiting for a slot; dropping it takes it off the pair's counter.
class QueuedSend {
 public:
  explicit QueuedSend(std::shared_ptr<std::atomic<std::size_t>> waiting) : waiting_(std::move(waiting)) {}
  QueuedSend(QueuedSend&& o) noexcept = default;
  QueuedSend& operator=(QueuedSend&& o) noexcept {
    if (this != &o) {
      release();
      waiting_ = std::move(o.waiting_);
    }
    return *this;
  }
  QueuedSend(const QueuedSend&) = delete;
  QueuedSend& operator=(const QueuedSend&) = delete;
  ~QueuedSend() { release(); }

 private:
  void release() noexcept {
    if (waiting_) waiting_->fetch_sub(1, std::memory_order_relaxed);
    waiting_.reset();
  }
  std::shared_ptr<std::atomic<std::size_t>> waiting_;
};

// The backpressure error, of kind nk::ErrorKind::Backpressure: "send queue full: too many sends of 'v'
// already queued for 't' (8 on the wire, 32 waiting)".
nk::Error queue_full_error(const std::string& variable, const std::string& target, std::size_t waiting);

// Whether the error is backpressure: told by its kind, never by its text, so an error from
// elsewhere whose text happens to say "send queue full" is a real failure.
bool is_backpressure(const nk::Error& e);

// Keeps the first failure that is not backpressure, else the first backpressure error. The routine
// form builds its error only when it could be kept.
void remember_failure(std::optional<nk::Error>& first, nk::Error e);
void remember_failure(std::optional<nk::Error>& first, const std::function<nk::Error()>& make);

// What one send task is handed; it owns every item and releases them when it ends.
struct SendJob {
  std::string variable;
  std::string target;
  std::chrono::milliseconds send_limit{0};
  std::shared_ptr<nk::async::Semaphore> slots;
  std::shared_ptr<nk::zenoh::Session> session;
  nk::zenoh::Payload payload;  // the shoot's DataPayload bytes, shared with its other sends
  std::optional<nk::async::SemaphorePermit> permit;
  std::optional<QueuedSend> queued;
  std::uint32_t data_id = 0;
  net::Qos target_qos;
  std::uint16_t domain_id = 0;
  bool try_reliable = false;
  VariableType element_type = VariableType::Untyped;
};

// One detached asynchronous send; exactly one of job.permit and job.queued is present.
nk::async::Task<void> dispatch_send(SendJob job);

}  // namespace nk_sea::ship
