// One registration attempt on the shared Client, bounded by registration_timeout_ms (the wait for
// the Client's mutex included). The mutex is held for the attempt's set-up, not for its join loop.
// An attempt still running at the limit is dropped where it stands.
#pragma once

#include "client/client.hpp"
#include <nk_async/oneshot.hpp>
#include <nk_async/runtime.hpp>
#include <nk_common/result.hpp>
#include <nk_sea/timing.hpp>

#include <variant>

namespace nk_sea::ship::detail {

struct AttemptTimedOut {};
using AttemptOutcome = std::variant<client::Registration, nk::Error, AttemptTimedOut>;

nk::async::Task<AttemptOutcome> attempt_registration(client::SharedClient client, Timing timing);

}  // namespace nk_sea::ship::detail
