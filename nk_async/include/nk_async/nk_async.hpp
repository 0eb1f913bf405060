// Everything of the runtime layer in one include.
#pragma once

#include "nk_async/blocking.hpp"
#include "nk_async/broadcast.hpp"
#include "nk_async/cancellation.hpp"
#include "nk_async/channel.hpp"
#include "nk_async/errors.hpp"
#include "nk_async/inline_or_queue.hpp"
#include "nk_async/oneshot.hpp"
#include "nk_async/runtime.hpp"
#include "nk_async/select.hpp"
#include "nk_async/sync.hpp"
#include "nk_async/time.hpp"
