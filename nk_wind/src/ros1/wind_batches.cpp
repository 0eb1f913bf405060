#include <nk_wind/ros1/wind_batches.hpp>

#include <nk_archive/buffer.hpp>
#include <nk_async/time.hpp>

#include <malloc.h>

#include <chrono>
#include <utility>

namespace nk_wind::ros1 {
namespace {

// How long the loop waits for the next batch before it counts as idle.
constexpr std::chrono::milliseconds kIdleAfter{200};
// How often, while a topic holds messages back for its subscribers to connect, the loop looks
// whether they have.
constexpr std::chrono::milliseconds kHeldPoll{10};

// The next batch, or nothing once the channel is closed and drained; held messages are released as
// their subscribers connect meanwhile.
nk::async::Task<nk::Result<std::optional<WindBatch>>> next_batch(nk::async::UnboundedReceiver<WindBatch>& batches,
                                                                 Publishing& publishing) {
  while (publishing.holding()) {
    auto soon = co_await nk::async::timeout(kHeldPoll, batches.recv());
    if (soon.ok()) co_return std::move(*soon);
    if (auto released = publishing.release_held(false); !released) co_return std::move(released).error();
  }
  auto soon = co_await nk::async::timeout(kIdleAfter, batches.recv());
  if (soon.ok()) co_return std::move(*soon);
  // Idle: what queued up while publishing lagged behind the wind has been published and freed, but
  // the allocator (and the archive's buffers, for received wind) keep freed memory for reuse.
  // Handed back here, so that a burst does not leave
  // the relay's resident memory at its peak; not between batches that follow closely, which would
  // only take the same memory again.
  ::malloc_trim(0);
  (void)nk_archive::release_kept_memory();  // the storage of received wind kept for reuse
  co_return co_await batches.recv();
}

}  // namespace

nk::async::Task<nk::Result<void>> publish_wind_batches(nk::async::UnboundedReceiver<WindBatch> batches,
                                                       Publishing& publishing) {
  for (;;) {
    auto batch = co_await next_batch(batches, publishing);
    if (!batch) co_return std::move(batch).error();
    if (!*batch) break;
    for (auto& msg : **batch) {
      if (auto r = publishing.publish_message(msg); !r.ok()) co_return r;
      msg = nk_net::BagMsg{};  // its frame is with the client library: a large payload goes now, not with the batch
    }
  }
  // What is still held goes once its subscribers have connected (each topic within its bound).
  co_return publishing.release_held(true);
}

}  // namespace nk_wind::ros1
