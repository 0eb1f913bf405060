#include <nk_wind/ros1/wind_batches.hpp>

namespace nk_wind::ros1 {

nk::async::Task<nk::Result<void>> publish_wind_batches(nk::async::UnboundedReceiver<WindBatch> batches,
                                                       Publishing& publishing) {
  while (auto batch = co_await batches.recv()) {
    if (auto r = publishing.publish_batch(*batch); !r.ok()) co_return r;
  }
  co_return nk::ok();
}

}  // namespace nk_wind::ros1
