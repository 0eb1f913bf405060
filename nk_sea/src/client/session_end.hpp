// Telling a shutdown the ship made apart from a failure, for tasks whose subscription or queryable
// delivery has just ended.
#pragma once

#include <nk_zenoh/zenoh.hpp>

#include <memory>

namespace nk_sea::detail {

// The layer ends a delivery when its session is closed or released, which only the ship does (its
// close, a failed start-up, the last owner letting go); with the session still open the end is a
// failure of the layer. An expired handle means the session was released.
inline bool session_ended(const std::weak_ptr<const nk::zenoh::Session>& session) {
  const auto s = session.lock();
  return !s || s->is_closed();
}

}  // namespace nk_sea::detail
