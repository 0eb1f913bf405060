// The rat library's own operations behind its C interface (nk_rat/rat.h): the process-wide runtime
// and `Rat` slots, the start and end of the process's one ship, and the matrix exchange.
//
// Rules for callers:
// - the blocking operations (`init`, `bacon`) refuse to run on a thread of the library's runtime
//   (a worker, or inside its block_on): there they would stall the tasks they wait for;
// - the two slots are plain mutexes held only for a copy or a swap, never together and never
//   across a wait on the network;
// - both slots and the runtime live until the process ends; no static destructor touches them;
// - releasing a `Rat` aborts its heartbeat task and ends its ship for good (NetworkShipImpl::close):
//   exchanges still waiting on it end with an error, send tasks already started finish within
//   their send limits, then the session closes. The release blocks meanwhile (at most about 8 s).
#pragma once

#include <nk_async/runtime.hpp>
#include <nk_common/result.hpp>
#include <nk_sea/net/net_array.hpp>
#include <nk_sea/sea.hpp>
#include <nk_sea/ship/ship.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace nk_rat {

// The started rat: its name, and its ship with the ship's heartbeat task unless the start-up ran out
// of time (a detached rat, which exchanges nothing).
class Rat {
 public:
  // Starts the ship (kind Rat, the library's timing, reliable and volatile). With a limit that
  // expires first, the start-up is dropped where it stands and a detached Rat is returned.
  static nk::async::Task<nk::Result<Rat>> create(std::string name, std::optional<std::chrono::seconds> timeout);

  Rat(Rat&&) noexcept = default;
  Rat& operator=(Rat&&) noexcept = default;
  ~Rat();

  bool detached() const { return !ship; }

  std::string name;
  // Exchanges take copies, which keep the record alive; the Rat's release ends the ship itself.
  std::shared_ptr<nk_sea::ship::NetworkShipImpl> ship;
  std::optional<nk::async::JoinHandle<void>> heartbeat;

 private:
  explicit Rat(std::string n) : name(std::move(n)) {}
};

// Starts the process's rat on `runtime` (put into the runtime slot), or on the slot's runtime,
// built on first use with one worker thread. A start-up error is returned unchanged; a second rat
// is refused before anything is started.
nk::Result<void> init(std::string name, std::optional<std::chrono::seconds> timeout,
                      std::shared_ptr<nk::async::Runtime> runtime = nullptr);
// Stores `rat` unless one is stored already ("Rat already initialized"); takes it over either way.
nk::Result<void> store_rat(Rat rat);
// Releases the stored rat ("Rat not initialized" when there is none). The runtime stays.
nk::Result<void> deinit();

// The runtime in the runtime slot, if any; for tests and programs that share it.
std::shared_ptr<nk::async::Runtime> runtime();

// A 1 x 1 byte array holding 1, and one holding 0.
nk_sea::net::NetArray<std::uint8_t> rtrue();
nk_sea::net::NetArray<std::uint8_t> rfalse();

// One exchange of `variable`: the coordinator's answer decides whether `array` is shot, replaced by
// a caught array, or left alone; a locked answer also waits for the coordinator's release.
template <class T>
nk::Result<void> bacon(std::string variable, nk_sea::net::NetArray<T>& array, nk_sea::VariableType code);
template <class T>
nk::async::Task<nk::Result<void>> bacon_async(std::string variable, nk_sea::net::NetArray<T>& array,
                                              nk_sea::VariableType code);

// The same exchange on a rows x cols column-major buffer the caller owns (the C interface's): a
// shoot archives straight from it, a catch writes the top-left rows x cols block of the caught
// matrix straight into it. A caught matrix smaller than the buffer, or whose element count does
// not match its dimensions, is an internal fault, raised before the buffer is written.
template <class T>
nk::Result<void> bacon_buffer(std::string variable, std::span<T> buffer, std::size_t rows, std::size_t cols,
                              nk_sea::VariableType code);

}  // namespace nk_rat
