// The process-wide slots: the runtime slot and the slot of the one `Rat`, and the boundary guard of
// the exported functions. Private to the library.
#pragma once

#include <nk_async/runtime.hpp>
#include <nk_common/fault.hpp>
#include <nk_common/guarded.hpp>
#include <nk_common/result.hpp>
#include <nk_rat/rat.hpp>

#include <memory>
#include <optional>
#include <string_view>

namespace nk_rat::detail {

inline constexpr const char* kTarget = "rat";

// An optional value behind a lock. A fault raised while it is held for writing poisons it for good,
// so no later caller sees a half-done change.
template <class T>
using Slot = nk::Guarded<std::optional<T>, nk::Poisoning::On>;

using RuntimeSlot = Slot<std::shared_ptr<nk::async::Runtime>>;
using RatSlot = Slot<Rat>;

// Created on first use and never destroyed: static destructors at exit must not stop the ship's
// runtime under threads that may still be using it.
RuntimeSlot& runtime_slot();
RatSlot& rat_slot();

inline constexpr const char* kPoisoned = "poisoned lock: another operation failed while holding it";

// The runtime in the slot, or none; a poisoned slot is an internal fault.
std::shared_ptr<nk::async::Runtime> current_runtime();

// Text from a C caller: null and non-UTF-8 are refused (null as an error, bad UTF-8 as a fault, as
// the exported functions report them).
nk::Result<std::string_view> c_text(const char* text, std::string_view what);

}  // namespace nk_rat::detail
