// A started ship: the `NetworkShipImpl` record, its start-up and its heartbeat.
//
// Rules for callers:
// - `init` runs inside the runtime that is to run the ship's tasks; it spawns them there and keeps
//   a handle of it. The caller puts the result behind a shared handle;
// - dropping the last handle stops nothing. Its supervisor, listener, heartbeat loop and peer
//   monitors end when `shutdown` is cancelled (a torpedo, a lost link under ReconnectPolicy::Never,
//   or `close`); link and responder tasks run on until their channels close, which `close` brings
//   about by closing the session;
// - the state is private: hosts use the operations below, and copies of a ship share one state.
#pragma once

#include <nk_archive/buffer.hpp>
#include <nk_async/broadcast.hpp>
#include <nk_async/cancellation.hpp>
#include <nk_async/channel.hpp>
#include <nk_async/runtime.hpp>
#include <nk_async/sync.hpp>
#include <nk_async/time.hpp>
#include <nk_common/result.hpp>
#include <nk_net/bag_msg.hpp>
#include <nk_sea/client/client.hpp>
#include <nk_sea/net/net_array.hpp>
#include <nk_sea/net/qos.hpp>
#include <nk_sea/sea.hpp>
#include <nk_sea/ship/archived_message.hpp>
#include <nk_sea/timing.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// nk_sea's tests reach a ship's state through this, to fake what no operation produces.
namespace nk_sea::testing {
struct ShipProbe;
}

namespace nk_sea::ship {

// The last payload shot for a variable, kept for replay to targets added later.
struct RetainedPayload {
  std::shared_ptr<const nk_archive::AlignedBuffer> data;  // archive whose root is a NetArray
  VariableType element_type = VariableType::Untyped;
};

// The maps and shared handles of a started ship (state.hpp, inside nk_sea).
struct SendSlotMap;
class PeerDeaths;
namespace detail {
struct ShipState;
}

// One sample decoded by the element type that came with it: the matrix as text (elements in
// column-major order, then the row and column counts), the type code and the variable name.
struct DynSample {
  std::string matrix;
  VariableType element_type = VariableType::Untyped;
  std::string variable;
  bool operator==(const DynSample&) const = default;
};

// A caught NetArray<T> as it was stored: its bytes and its shape, read from the archive. The
// elements are copied only by the reads below, from wherever the sample keeps them.
template <class T>
struct CaughtArray {
  client::SampleBytes bytes;
  client::ArrayShape shape;
  // The top-left rows x cols block into `out` (column-major); the caller has checked that the
  // array is at least that large.
  void copy_block(std::span<T> out, std::size_t rows, std::size_t cols) const {
    client::copy_block<T>(bytes, shape, out, rows, cols);
  }
  net::NetArray<T> decode() const {
    net::NetArray<T> a;
    a.rows = shape.rows;
    a.cols = shape.cols;
    a.data.resize(shape.count);
    copy_block(a.data, shape.rows, shape.cols);
    return a;
  }
};

using ReceivedMap = std::unordered_map<std::uint32_t, std::vector<client::ReceivedSample>>;

// The most a data payload may hold: the messaging layer refuses to receive a message of more than
// 1 GiB, so a larger one would never arrive (a Reliable sender waits out its bound, a catcher waits
// for ever). The rest of the GiB is left to the layer's own headers.
inline constexpr std::size_t kMaxDataPayloadSize = std::size_t{1024} * 1024 * 1024 - 64 * 1024;

using TorpedoSender = nk::async::Sender<client::Signal>;
// Runs once when the first registration attempt times out, before the second; it gets the only
// sending end of the torpedo channel (one signal on it shuts the ship down).
using CoordStartHook = std::function<nk::async::Task<void>(TorpedoSender)>;

// A started ship. Copies share one state; the caller keeps it behind a shared handle. Every
// operation below may run in several tasks at once.
class NetworkShipImpl {
 public:
  static nk::async::Task<nk::Result<NetworkShipImpl>> init(ShipKind kind, NodeOptions options, net::Qos qos,
                                                           bool rm_rules_on_disconnect);
  static nk::async::Task<nk::Result<NetworkShipImpl>> init_with_coord_start(ShipKind kind, NodeOptions options,
                                                                            net::Qos qos, bool rm_rules_on_disconnect,
                                                                            CoordStartHook hook);
  // As init_with_coord_start, on the session that `open_session` opens: a host's own messaging-layer
  // configuration (tests and benchmarks use loopback ones) instead of the ship role's.
  static nk::async::Task<nk::Result<NetworkShipImpl>> init_on_session(ShipKind kind, NodeOptions options, net::Qos qos,
                                                                      bool rm_rules_on_disconnect, CoordStartHook hook,
                                                                      client::SessionOpener open_session);

  // ---- What a host reads of a running ship ----
  // The token cancelled when the ship shuts down (a torpedo, a lost link under
  // ReconnectPolicy::Never, or `close`); cancelling it shuts the ship down without closing its
  // session.
  nk::async::CancellationToken shutdown() const;
  // The ship's link state, shared with its Client and supervisor.
  const ConnectionState& connection() const;
  // The runtime the start-up ran on, which runs the ship's tasks.
  std::shared_ptr<nk::async::Runtime> runtime() const;
  // The ship's messaging-layer session, for a host that declares keys of its own beside the ship's.
  std::shared_ptr<nk::zenoh::Session> session() const;
  // A receiver of every packet from the coordinator that arrives after this call (the current
  // link's inbound broadcast); absent before the first registration has made one. Takes the
  // Client lock only for the subscription, so a re-registration in progress is waited out.
  nk::async::Task<std::optional<nk::async::BroadcastReceiver<client::Inbound>>> subscribe_coordinator();

  // Marks the ship heartbeating and starts one more heartbeat loop on the ship's runtime. The
  // loop holds the ship until the shutdown token is cancelled or the task is aborted.
  static nk::async::JoinHandle<void> spawn_heartbeat(std::shared_ptr<NetworkShipImpl> ship);
  // One beat: a trigger into the heartbeat path unless one went out within heartbeat_suppress_ms.
  nk::async::Task<nk::Result<void>> send_heartbeat();
  // Ends the ship for good: cancels `shutdown` (a waiting catch or lock wait then ends with a
  // Cancelled error), lets the send tasks already started finish within their own send limits (at
  // most 8 s), then closes the session, which sends what was already handed to it and ends every
  // subscription and queryable feeding the ship's tasks. Blocks meanwhile: never call it from a
  // messaging-layer callback or a worker. Calling it again only closes the closed session again.
  void close();

  // ---- Ship: the routing question and wind reception (routing.cpp) ----
  // Both may run in several tasks at once; the host keeps the ship alive until they complete.

  // The routing answer for `variable`: (action, locked), from the action cache unless it is
  // bypassed, else from the coordinator within registration_timeout_ms.
  nk::async::Task<nk::Result<std::pair<Action, bool>>> ask_for_action(std::string variable);
  // As above; `meanwhile` runs once the question has gone out, before the wait for its answer
  // (not on a cache hit, nor when the question cannot be sent), so that work the answer will need
  // overlaps the round trip to the coordinator.
  nk::async::Task<nk::Result<std::pair<Action, bool>>> ask_for_action(std::string variable,
                                                                      std::function<void()> meanwhile);
  // As above, reading the answer from `answers`, the caller's own subscription to the inbound
  // broadcast (made before this call), which afterwards stands right behind the answer: whatever
  // the coordinator sends after its answer, the caller reads from there.
  nk::async::Task<nk::Result<std::pair<Action, bool>>> ask_for_action(
      std::string variable, std::function<void()> meanwhile, nk::async::BroadcastReceiver<client::Inbound>& answers);
  // The messages of the next Wind packet, in order, after its Ack has been queued.
  nk::async::Task<nk::Result<std::vector<nk_net::BagMsg>>> wait_for_wind();

  // ---- Cannon: the exchange of variables with other ships (cannon.cpp) ----
  // The typed members exist for NetArray elements double, float, std::int32_t and std::uint8_t.
  // `catch` is spelled `catch_`. The inputs are read while the operation runs: keep them alive
  // until it completes.

  // Archives `data` once, behind the payload header, and sends that one buffer to every target
  // (as shoot_bytes does). Data whose payload would exceed kMaxDataPayloadSize is refused before
  // anything is archived or sent, with an error naming the limit; so is such a payload in
  // shoot_prepared and shoot_bytes. The NetArrayRef form reads the elements where the caller keeps
  // them (taken by value: the NetArray form hands it a temporary).
  template <class T>
  nk::async::Task<nk::Result<void>> shoot(const std::vector<NetworkShipAddress>& targets, std::uint32_t data_id,
                                          const net::NetArray<T>& data, VariableType element_type,
                                          std::string variable);
  template <class T>
  nk::async::Task<nk::Result<void>> shoot(const std::vector<NetworkShipAddress>& targets, std::uint32_t data_id,
                                          net::NetArrayRef<T> data, VariableType element_type, std::string variable);
  // A shoot's payload built before its data id is known (while the routing question is out): the
  // archive of the elements behind room for the header, which the shoot writes. Absent when the
  // elements cannot be archived; the shoot then meets that itself.
  struct PreparedShot {
    nk_archive::AlignedBuffer bytes;
  };
  template <class T>
  static std::optional<PreparedShot> prepare_shot(net::NetArrayRef<T> data);
  nk::async::Task<nk::Result<void>> shoot_prepared(const std::vector<NetworkShipAddress>& targets,
                                                   std::uint32_t data_id, PreparedShot shot, VariableType element_type,
                                                   std::string variable);
  // Every sample stored under `data_id`, oldest first, waiting for one when there is none. A
  // sample whose stored element type is not T is refused, as is one that fails validation; either
  // way every sample taken under the id is gone. A wait ends with a Cancelled error once the ship
  // shuts down (`shutdown` cancelled), leaving the map as it was.
  template <class T>
  nk::async::Task<nk::Result<std::vector<net::NetArray<T>>>> catch_(std::uint32_t data_id);
  template <class T>
  nk::async::Task<nk::Result<std::vector<ArchivedMessage<net::NetArray<T>>>>> catch_archived(std::uint32_t data_id);
  // As catch_archived, with each sample left where it is stored (a large one in the layer's
  // buffers), so that its elements are copied once, by the caller, to where they go. With a
  // `source` (the catch's source name), a wait also ends, with an error naming it, once the peer
  // monitor has declared that ship dead; what is stored is still returned first.
  template <class T>
  nk::async::Task<nk::Result<std::vector<CaughtArray<T>>>> catch_arrays(std::uint32_t data_id,
                                                                        std::optional<std::string> source = {});
  // As catch_archived, each sample decoded by the element type code that came with it.
  nk::async::Task<nk::Result<std::vector<DynSample>>> catch_dyn(std::uint32_t data_id);

  // Serves the targets side by side: the other targets by send tasks on `runtime`, the Reliable
  // ones waited for at once, so that one call waits at most one Reliable send limit; a Reliable
  // target its peer monitor has declared dead (`deaths`) fails at once, naming it. No lock of the
  // ship or the Client is held across a send. Returns the first failure in target order that is
  // not backpressure, else the first backpressure error. The static form reads the session and
  // domain id under a brief Client lock; the member form uses the copies the ship keeps.
  static nk::async::Task<nk::Result<void>> shoot_bytes(client::SharedClient client,
                                                       std::shared_ptr<SendSlotMap> send_slots,
                                                       std::shared_ptr<nk::async::Runtime> runtime,
                                                       std::vector<NetworkShipAddress> targets, std::uint32_t data_id,
                                                       std::shared_ptr<const nk_archive::AlignedBuffer> data,
                                                       VariableType element_type, std::string variable,
                                                       std::shared_ptr<PeerDeaths> deaths = nullptr);
  nk::async::Task<nk::Result<void>> shoot_bytes(std::vector<NetworkShipAddress> targets, std::uint32_t data_id,
                                                std::shared_ptr<const nk_archive::AlignedBuffer> data,
                                                VariableType element_type, std::string variable);

  // Take the samples of one variable out of a received-data map the caller holds locked for
  // writing; absent when there are none. take_for_variable falls back to another data id that
  // holds the variable, and with `newest_only` keeps only the last sample.
  static std::optional<std::vector<nk_archive::AlignedBuffer>> take_variable(ReceivedMap& map, std::uint32_t data_id,
                                                                             std::string_view variable);
  static std::optional<std::vector<nk_archive::AlignedBuffer>> take_for_variable(ReceivedMap& map,
                                                                                 std::uint32_t data_id,
                                                                                 std::string_view variable,
                                                                                 bool newest_only);

 private:
  friend struct nk_sea::testing::ShipProbe;
  explicit NetworkShipImpl(std::shared_ptr<detail::ShipState> state) : state_(std::move(state)) {}

  // The start-up that init, init_with_coord_start and init_on_session share.
  static nk::async::Task<nk::Result<NetworkShipImpl>> init_with_coord_start_impl(ShipKind kind, NodeOptions options,
                                                                                 net::Qos qos,
                                                                                 bool rm_rules_on_disconnect,
                                                                                 CoordStartHook hook,
                                                                                 client::SessionOpener open_session);
  // The body of the three: on its own subscription when `answers` is null.
  nk::async::Task<nk::Result<std::pair<Action, bool>>> ask_question(
      std::string variable, std::function<void()> meanwhile, nk::async::BroadcastReceiver<client::Inbound>* answers);

  std::shared_ptr<detail::ShipState> state_;
};

}  // namespace nk_sea::ship
