// The relay's publishing loop: takes the wind batches that the forwarding task hands over and
// publishes each, in arrival order, one message at a time.
#pragma once

#include <nk_async/channel.hpp>
#include <nk_async/runtime.hpp>
#include <nk_common/result.hpp>
#include <nk_net/bag_msg.hpp>
#include <nk_wind/ros1/publishing.hpp>

#include <vector>

namespace nk_wind::ros1 {

// The messages of one received Wind packet, in packet order.
using WindBatch = std::vector<nk_net::BagMsg>;

// Publishes batches until the channel closes (every sending end gone and nothing left), then what
// topics still hold back for their subscribers to connect (success), or until a batch fails (that
// error; the batches still queued stay in the channel). `publishing` must outlive the task. Client-library calls block
// the thread the task runs on, so it belongs on the relay's main task rather than on a shared worker. Once no batch has
// come for a moment, the loop hands the memory freed since back to the system.
nk::async::Task<nk::Result<void>> publish_wind_batches(nk::async::UnboundedReceiver<WindBatch> batches,
                                                       Publishing& publishing);

}  // namespace nk_wind::ros1
