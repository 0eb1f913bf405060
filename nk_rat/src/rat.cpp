#include "nk_rat/rat.hpp"

#include <nk_async/time.hpp>
#include <nk_common/utf8.hpp>
#include <nk_log/log.hpp>
#include <nk_sea/net/qos.hpp>
#include <nk_sea/timing.hpp>

#include <utility>

#include "slots.hpp"

namespace nk_rat {

using nk_sea::ship::NetworkShipImpl;

namespace detail {

RuntimeSlot& runtime_slot() {
  static auto* slot = new RuntimeSlot();  // never deleted, see slots.hpp
  return *slot;
}

RatSlot& rat_slot() {
  static auto* slot = new RatSlot();  // never deleted, see slots.hpp
  return *slot;
}

std::shared_ptr<nk::async::Runtime> current_runtime() {
  auto slot = runtime_slot().read();
  if (slot.poisoned()) nk::fault("the runtime slot is poisoned: {}", kPoisoned);
  return slot->value_or(nullptr);
}

nk::Result<std::string_view> c_text(const char* text, std::string_view what) {
  if (text == nullptr) return nk::err_of(nk::ErrorKind::Invalid, "{} is a null pointer", what);
  const std::string_view s(text);
  if (!nk::is_valid_utf8(s)) nk::fault("{} is not valid UTF-8", what);
  return s;
}

}  // namespace detail

namespace {

nk_sea::NodeOptions rat_options() {
  return nk_sea::NodeOptions{
      .reconnect = std::nullopt, .timing = nk_sea::program_timing(), .bypass_action_cache = true};
}

}  // namespace

Rat::~Rat() {
  if (heartbeat) {
    auto handle = std::move(*heartbeat);
    heartbeat.reset();
    handle.abort();
  }
  name.clear();
  // Ended now, not when the last exchange lets go: an exchange still waiting on this ship (a catch,
  // a locked release) would otherwise keep it answering under its name beside a new rat's ship.
  if (ship) {
    try {
      ship->close();
    } catch (...) {
      // A release must not throw; the ship's tasks then end with the process.
    }
  }
  ship.reset();
}

nk::async::Task<nk::Result<Rat>> Rat::create(std::string name, std::optional<std::chrono::seconds> timeout) {
  auto kind = nk_sea::ShipKind::Rat(name);
  const nk_sea::net::Qos qos{.reliability = nk_sea::net::Reliability::Reliable,
                             .durability = nk_sea::net::Durability::Volatile};
  constexpr bool kRmRulesOnDisconnect = false;
  auto start = NetworkShipImpl::init(std::move(kind), rat_options(), qos, kRmRulesOnDisconnect);
  std::optional<nk::Result<NetworkShipImpl>> started;
  if (timeout) {
    auto bounded = co_await nk::async::timeout(*timeout, std::move(start));
    // Only the limit fails the outer result: the start-up's own errors are inside it.
    if (!bounded) co_return Rat(std::move(name));
    started.emplace(std::move(bounded).value());
  } else {
    started.emplace(co_await std::move(start));
  }
  if (!*started) co_return std::move(*started).error();

  Rat rat(std::move(name));
  rat.ship = std::make_shared<NetworkShipImpl>(std::move(*started).value());
  rat.heartbeat.emplace(NetworkShipImpl::spawn_heartbeat(rat.ship));
  co_return std::move(rat);
}

nk::Result<void> init(std::string name, std::optional<std::chrono::seconds> timeout,
                      std::shared_ptr<nk::async::Runtime> runtime) {
  if (nk::async::Runtime::in_runtime_thread()) {
    return nk::err(
        "called from inside an asynchronous runtime, where blocking would stall it; await Rat::create there "
        "instead");
  }
  // A second rat would be refused when stored; refusing it here starts no second ship under the
  // same name. Two first calls at once still race, and the later store is refused.
  {
    auto slot = detail::rat_slot().read();
    if (slot.poisoned()) return nk::err("Failed to lock rat: {}", detail::kPoisoned);
    if (*slot) return nk::err("Rat already initialized");
  }
  std::shared_ptr<nk::async::Runtime> rt;
  {
    // A fault here (no runtime could be built) poisons the slot.
    auto slot = detail::runtime_slot().write();
    if (slot.poisoned()) nk::fault("the runtime slot is poisoned: {}", detail::kPoisoned);
    if (runtime) *slot = std::move(runtime);
    if (!*slot) {
      auto built = nk::async::Runtime::create(1);
      if (!built) nk::fault("could not build the runtime: {}", built.error());
      *slot = std::move(built).value();
    }
    rt = **slot;
  }
  NK_TRY(Rat rat, rt->block_on(Rat::create(std::move(name), timeout)));
  return store_rat(std::move(rat));
}

nk::Result<void> store_rat(Rat rat) {
  auto slot = detail::rat_slot().write();
  if (slot.poisoned()) return nk::err("Failed to lock rat: {}", detail::kPoisoned);
  if (*slot) {
    slot.unlock();
    return nk::err("Rat already initialized");  // `rat` is released on the way out
  }
  slot->emplace(std::move(rat));
  return nk::ok();
}

nk::Result<void> deinit() {
  std::optional<Rat> taken;
  {
    auto slot = detail::rat_slot().write();
    if (slot.poisoned()) return nk::err("Failed to lock rat: {}", detail::kPoisoned);
    if (!*slot) return nk::err("Rat not initialized");
    taken = std::exchange(*slot, std::nullopt);
  }
  // Released after the lock: ending the ship waits for its send tasks and the messaging layer.
  taken.reset();
  return nk::ok();
}

std::shared_ptr<nk::async::Runtime> runtime() { return detail::current_runtime(); }

nk_sea::net::NetArray<std::uint8_t> rfalse() {
  using Array = nk_sea::net::NetArray<std::uint8_t>;
  return Array::from(Array::Matrix::Zero(1, 1));
}

nk_sea::net::NetArray<std::uint8_t> rtrue() {
  using Array = nk_sea::net::NetArray<std::uint8_t>;
  auto m = rfalse().to_matrix();
  if (!m) nk::fault("a 1 x 1 array does not convert: {}", m.error());
  (*m)(0, 0) = 1;
  return Array::from(*m);
}

}  // namespace nk_rat
