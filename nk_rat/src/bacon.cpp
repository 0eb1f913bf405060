#include <nk_async/broadcast.hpp>
#include <nk_common/fault.hpp>
#include <nk_common/guarded.hpp>
#include <nk_log/log.hpp>
#include <nk_rat/rat.hpp>
#include <nk_sea/client/packet_wait.hpp>
#include <nk_sea/net/large.hpp>
#include <nk_sea/net/padding.hpp>
#include <nk_sea/ship/ship.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>

#include "slots.hpp"

namespace nk_rat {

namespace {

using detail::kTarget;
using nk_sea::client::Inbound;
using nk_sea::ship::NetworkShipImpl;

struct Snapshot {
  std::string name;
  std::shared_ptr<NetworkShipImpl> ship;  // empty for a detached rat
};

nk::Result<Snapshot> snapshot() {
  auto slot = detail::rat_slot().read();
  if (slot.poisoned()) return nk::err("Failed to lock rat: {}", detail::kPoisoned);
  if (!*slot) return nk::err("Rat not initialized");
  return Snapshot{(*slot)->name, (*slot)->ship};
}

// A receiver of every packet from the coordinator that arrives after this call.
nk::async::Task<nk::async::BroadcastReceiver<Inbound>> subscribe_inbound(NetworkShipImpl& ship) {
  auto inbound = co_await ship.subscribe_coordinator();
  if (!inbound) nk::fault("How are we receiving anything in the client? :)");
  co_return std::move(*inbound);
}

// Watches for the coordinator's release: the next Ack on `inbound`, skipping everything else. It
// runs as a task of its own from the locked answer on, beside the exchange's shoot, catch or sail,
// so the coordinator's keep-alive packets are taken as they come however long that lasts, and the
// exchange's receiver never fills up. The ship's shutdown (a torpedo, or the lost coordinator: the
// rat never reconnects) ends the watch with an error, since no release can come any more and the
// host's call would block for ever.
nk::async::Task<nk::Result<void>> watch_for_unlock(nk::async::BroadcastReceiver<Inbound> inbound,
                                                   nk::async::CancellationToken shutdown) {
  auto ack = co_await nk_sea::client::wait_for_packet(
      inbound, [](const nk_sea::net::Packet& p) { return p.kind.is<nk_sea::net::PacketKind::Ack>(); },
      {.cancel = std::move(shutdown), .on_lag = nk_sea::client::PacketWait::OnLag::Fail, .what = "the unlock"});
  if (ack) co_return nk::ok();
  switch (ack.error().kind) {
    case nk::ErrorKind::Cancelled:
      co_return nk::err_of(nk::ErrorKind::Cancelled,
                           "the ship shut down (torpedoed or lost the coordinator) while waiting for the unlock");
    case nk::ErrorKind::Closed:
      co_return nk::err_of(nk::ErrorKind::Closed,
                           "the coordinator's packet channel closed while waiting for the unlock");
    default:
      co_return std::move(ack).error();  // fell behind
  }
}

// The release watch of one locked exchange; aborted when the exchange ends without waiting for it.
class ReleaseWatch {
 public:
  ReleaseWatch(NetworkShipImpl& ship, nk::async::BroadcastReceiver<Inbound> inbound)
      : task_(ship.runtime()->spawn(watch_for_unlock(std::move(inbound), ship.shutdown()))) {}
  ReleaseWatch(const ReleaseWatch&) = delete;
  ReleaseWatch& operator=(const ReleaseWatch&) = delete;
  ~ReleaseWatch() { task_.abort(); }

  // The exchange's wait for the release, once its own work is done.
  nk::async::Task<nk::Result<void>> wait() {
    NK_INFO(kTarget, "Locked...");
    auto ended = co_await task_.join();
    if (!ended) co_return nk::err("the wait for the unlock ended early: {}", ended.error());
    if (!*ended) co_return std::move(*ended).error();
    NK_INFO(kTarget, "Unlocked");
    co_return nk::ok();
  }

 private:
  nk::async::JoinHandle<nk::Result<void>> task_;
};

// Writes the top-left rows x cols block of a caught matrix into a column-major buffer.
template <class T>
void copy_into(const nk_sea::ship::CaughtArray<T>& caught, std::span<T> buffer, std::size_t rows, std::size_t cols) {
  // Checked before anything is written, so a refused matrix leaves the host's buffer as it was.
  if (caught.shape.rows < rows || caught.shape.cols < cols) {
    nk::fault("received a {} x {} matrix for a {} x {} buffer", caught.shape.rows, caught.shape.cols, rows, cols);
  }
  caught.copy_block(buffer, rows, cols);
}

// The variables whose last answer in this process was a shoot of a large matrix: their next
// exchange archives the host's elements while its routing question is out, which hides that copy
// behind the round trip. The answer still decides; a wrong guess costs one archive, thrown away.
class ShootGuess {
 public:
  bool likely(const std::string& variable) const { return variables_.read()->contains(variable); }
  void record(const std::string& variable, bool shot) {
    auto variables = variables_.write();
    if (shot)
      variables->insert(variable);
    else
      variables->erase(variable);
  }

 private:
  nk::Guarded<std::unordered_set<std::string>> variables_;
};

ShootGuess& shoot_guess() {
  static auto* guess = new ShootGuess;  // never destroyed: the host may call from its exit handlers
  return *guess;
}

// One exchange: `outgoing` is what a shoot sends; `keep` takes the first caught sample once the
// exchange may end (after the release of a locked answer).
template <class T, class Keep>
nk::async::Task<nk::Result<void>> exchange(std::string variable, nk_sea::net::NetArrayRef<T> outgoing, Keep keep,
                                           nk_sea::VariableType code) {
  auto taken = snapshot();
  if (!taken) co_return std::move(taken).error();
  Snapshot rat = std::move(taken).value();
  if (!rat.ship) co_return nk::ok();
  NetworkShipImpl& ship = *rat.ship;

  // Subscribed before the question goes out, and the answer is read from it: the coordinator may
  // send the Ack of a locked answer right behind the answer, which a later subscription would miss,
  // and an Ack that comes before the answer (another exchange's release) is passed over with it.
  auto inbound = co_await subscribe_inbound(ship);
  const bool large = nk_sea::net::is_large(outgoing.data.size_bytes());  // below, archiving costs less than guessing
  std::optional<NetworkShipImpl::PreparedShot> prepared;
  std::function<void()> meanwhile;
  if (large && shoot_guess().likely(variable)) meanwhile = [&] { prepared = NetworkShipImpl::prepare_shot(outgoing); };
  auto answer = co_await ship.ask_for_action(variable, std::move(meanwhile), inbound);
  if (!answer) {
    // A shut-down ship is the rat's state, not a fault of this call: the status says it (logged by
    // the C interface at DEBUG).
    if (!answer.error().is(nk::ErrorKind::Cancelled)) NK_ERROR(kTarget, "Failed to get action: {}", answer.error());
    co_return std::move(answer).error();
  }
  auto [action, locked] = std::move(answer).value();
  const bool shoots = action.template get_if<nk_sea::Action::Shoot>() != nullptr;
  if (large) shoot_guess().record(variable, shoots);
  if (!shoots) prepared.reset();  // freed before a catch brings its matrix
  std::optional<ReleaseWatch> lock_wait;
  if (locked) lock_wait.emplace(ship, std::move(inbound));
  inbound = {};

  if (const auto* shoot = action.template get_if<nk_sea::Action::Shoot>()) {
    NK_INFO(kTarget, "Rat {} shoots {} at {}", rat.name, variable, shoot->targets);
    auto shot = prepared ? co_await ship.shoot_prepared(shoot->targets, shoot->id, std::move(*prepared), code, variable)
                         : co_await ship.shoot<T>(shoot->targets, shoot->id, outgoing, code, variable);
    if (!shot) co_return shot;
    if (lock_wait) {
      if (auto r = co_await lock_wait->wait(); !r) co_return r;
    }
    NK_INFO(kTarget, "Rat {} finished shooting {} at {}", rat.name, variable, shoot->targets);
  } else if (const auto* catch_ = action.template get_if<nk_sea::Action::Catch>()) {
    NK_INFO(kTarget, "Rat {} catches {} from {}", rat.name, variable, catch_->source);
    // Left where it is stored: only the sample the exchange keeps is ever copied, straight into its place.
    // Also ends once the source is declared dead: nothing more can come from it.
    auto caught =
        co_await ship.catch_arrays<T>(catch_->id, nk_sea::net::Sea::reverse_padding(catch_->source.kind.name));
    if (!caught) co_return std::move(caught).error();
    NK_INFO(kTarget, "Rat {} finished catching {} from {}", rat.name, variable, catch_->source);
    if (caught->empty()) nk::fault("a catch returned no array");
    auto received = std::move(caught->front());
    caught->clear();  // the later samples go now, not after the release
    if (lock_wait) {
      if (auto r = co_await lock_wait->wait(); !r) co_return r;
    }
    if (auto r = keep(std::move(received)); !r) co_return r;
  } else {
    NK_DEBUG(kTarget, "Rat {} sails for variable {}", rat.name, variable);
    if (lock_wait) {
      if (auto r = co_await lock_wait->wait(); !r) co_return r;
    }
  }
  co_return nk::ok();
}

// Runs `task` on the calling host thread.
nk::Result<void> block_on_host(nk::async::Task<nk::Result<void>> task) {
  if (nk::async::Runtime::in_runtime_thread()) {
    return nk::err(
        "called from inside an asynchronous runtime, where blocking would stall it; await bacon_async there instead");
  }
  auto rt = detail::current_runtime();
  if (!rt) return nk::err("Async Runtime not initialized. Call init() before calling bacon().");
  return rt->block_on(std::move(task));
}

}  // namespace

template <class T>
nk::async::Task<nk::Result<void>> bacon_async(std::string variable, nk_sea::net::NetArray<T>& array,
                                              nk_sea::VariableType code) {
  auto keep = [&array](nk_sea::ship::CaughtArray<T> caught) -> nk::Result<void> {
    array = caught.decode();
    return nk::ok();
  };
  return exchange<T>(std::move(variable), nk_sea::net::NetArrayRef<T>::of(array), keep, code);
}

template <class T>
nk::Result<void> bacon(std::string variable, nk_sea::net::NetArray<T>& array, nk_sea::VariableType code) {
  return block_on_host(bacon_async<T>(std::move(variable), array, code));
}

template <class T>
nk::Result<void> bacon_buffer(std::string variable, std::span<T> buffer, std::size_t rows, std::size_t cols,
                              nk_sea::VariableType code) {
  auto keep = [buffer, rows, cols](nk_sea::ship::CaughtArray<T> caught) -> nk::Result<void> {
    copy_into<T>(caught, buffer, rows, cols);
    return nk::ok();
  };
  const nk_sea::net::NetArrayRef<T> outgoing{cols, std::span<const T>(buffer), rows};
  return block_on_host(exchange<T>(std::move(variable), outgoing, keep, code));
}

#define NK_RAT_BACON(T)                                                                             \
  template nk::Result<void> bacon<T>(std::string, nk_sea::net::NetArray<T>&, nk_sea::VariableType); \
  template nk::async::Task<nk::Result<void>> bacon_async<T>(std::string, nk_sea::net::NetArray<T>&, \
                                                            nk_sea::VariableType);                  \
  template nk::Result<void> bacon_buffer<T>(std::string, std::span<T>, std::size_t, std::size_t, nk_sea::VariableType);
NK_RAT_BACON(std::uint8_t)
NK_RAT_BACON(std::int32_t)
NK_RAT_BACON(float)
NK_RAT_BACON(double)
#undef NK_RAT_BACON

}  // namespace nk_rat
