#include <nk_wind/ros1/forward_wind.hpp>

#include <nk_async/select.hpp>
#include <nk_async/time.hpp>
#include <nk_log/log.hpp>

#include <optional>
#include <utility>

namespace nk_wind::ros1 {
namespace {

constexpr std::string_view kTarget = "ros1_relay";

}  // namespace

nk::async::Task<nk::Result<void>> forward_wind(WindSource source, nk::async::UnboundedSender<WindBatch> batches,
                                               std::chrono::milliseconds retry_pause) {
  std::optional<nk::async::UnboundedSender<WindBatch>> sender(std::move(batches));
  for (;;) {
    if (source.shutdown.is_cancelled()) break;
    auto got = co_await nk::async::select(source.next(), source.shutdown.cancelled());
    if (got.index() == 1) break;
    auto& batch = std::get<0>(got);
    if (!batch) {
      NK_ERROR(kTarget, "{}", batch.error());
      auto paused = co_await nk::async::select(nk::async::sleep(retry_pause), source.shutdown.cancelled());
      (void)paused;  // the check at the top of the loop tells the two apart
      continue;
    }
    if (!sender->send(std::move(*batch))) co_return nk::ok();  // the bridge has ended
  }
  // Closed before the reason is asked for: the publishing loop drains what was handed over, sees
  // the end, and then waits for the reason.
  sender.reset();
  co_return co_await source.end_status();
}

}  // namespace nk_wind::ros1
