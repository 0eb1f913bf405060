// The process-wide slots: the runtime slot and the slot of the one `Rat`, and the boundary guard of
// the exported functions. Private to the library.
#pragma once

#include <nk_async/runtime.hpp>
#include <nk_common/fault.hpp>
#include <nk_common/result.hpp>
#include <nk_rat/rat.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace nk_rat::detail {

inline constexpr const char* kTarget = "rat";

// A plain mutex around an optional value. A fault raised while it is held poisons it for good, so
// no later caller sees a half-done change.
template <class T>
struct Slot {
  std::mutex mu;
  bool poisoned = false;
  std::optional<T> value;
};

// Marks a slot poisoned when the scope is left by an exception. Use under the slot's lock.
template <class T>
class PoisonOnUnwind {
 public:
  explicit PoisonOnUnwind(Slot<T>& s) : slot_(s), uncaught_(std::uncaught_exceptions()) {}
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() > uncaught_) slot_.poisoned = true;
  }
  PoisonOnUnwind(const PoisonOnUnwind&) = delete;
  PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;

 private:
  Slot<T>& slot_;
  int uncaught_;
};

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
