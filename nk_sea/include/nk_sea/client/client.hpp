// A ship's link to the messaging layer and to the coordinator: the `Client` record, its start-up,
// the registration handshake, and the store of data payloads received from other ships.
//
// Rules for callers:
// - the ship keeps its `Client` behind an asynchronous mutex (`SharedClient`); a registration
//   attempt holds that mutex for its whole length, every other user only to copy a handle;
// - the three coordinator slots are plain read/write locks: copy the handle out and release;
//   never hold one across a wait;
// - the record has no teardown of its own: tasks that hold its channel ends or the session keep
//   running after the last `Client` is gone.
#pragma once

#include <nk_archive/buffer.hpp>
#include <nk_async/broadcast.hpp>
#include <nk_async/channel.hpp>
#include <nk_async/oneshot.hpp>
#include <nk_async/runtime.hpp>
#include <nk_async/sync.hpp>
#include <nk_common/guarded.hpp>
#include <nk_common/result.hpp>
#include <nk_sea/client/sample_bytes.hpp>
#include <nk_sea/net/data_payload.hpp>
#include <nk_sea/net/keys.hpp>
#include <nk_sea/net/packet.hpp>
#include <nk_sea/net/qos.hpp>
#include <nk_sea/put_queue.hpp>
#include <nk_sea/sea.hpp>
#include <nk_sea/timing.hpp>
#include <nk_zenoh/zenoh.hpp>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace nk_sea::client {

// Inbound items carry a socket address slot for layouts that have one; it is always absent here.
struct SocketAddr {
  std::string text;
  bool operator==(const SocketAddr&) const = default;
};
using Inbound = std::pair<net::Packet, std::optional<SocketAddr>>;
using Signal = std::monostate;

// The sending end of one attempt's outbound packets (capacity kOutboundCapacity), drained by the
// forwarder task; a packet is put by its sender when nothing is queued ahead of it.
using Outbound = PutQueue<net::Packet>;

// Archives and puts one packet through the coordinator publisher; a refused put is logged.
void put_to_coordinator(nk::zenoh::Publisher& publisher, const net::Packet& packet);

// The three coordinator slots: empty before the first registration, then the newest attempt's end.
using InboundSlot = nk::Guarded<std::optional<nk::async::BroadcastSender<Inbound>>>;
using OutboundSlot = nk::Guarded<std::optional<Outbound>>;
using HeartbeatSlot = nk::Guarded<std::optional<nk::async::Sender<Signal>>>;

inline constexpr std::size_t kInboundCapacity = 256;
inline constexpr std::size_t kOutboundCapacity = 256;
inline constexpr std::size_t kUpdateCapacity = 100;
inline constexpr std::size_t kWindInboxCapacity = 100;

inline constexpr std::chrono::milliseconds kTryReliableBudget{3000};
inline constexpr std::chrono::milliseconds kTryReliableAttemptLimit{500};
inline constexpr std::chrono::milliseconds kTryReliablePause{50};
// From this payload size on, a try-reliable attempt may still be arriving when kTryReliableAttemptLimit
// has passed (a loaded receiver takes seconds for hundreds of MiB). The receiver would store a second
// copy only once (every attempt of a send carries one source number), but sending hundreds of MiB
// again while the first copy arrives only adds load. Such a payload gets one attempt for the whole
// budget; it is sent again only after an attempt that surely stored nothing (no responder, or a
// refusal).
inline constexpr std::size_t kSingleAttemptSize = 1024 * 1024;
// A Reliable target that neither acknowledges nor refuses the query outright is given this long in
// all, with this pause after each unacknowledged query.
inline constexpr std::chrono::milliseconds kReliableSendLimit{10000};
inline constexpr std::chrono::milliseconds kReliablePause{50};
// A refusal (an error reply, such as a full store) is no lost message: it stands until the target's
// host catches. After one, a Reliable or try-reliable send asks again only after kRefusedPause,
// doubled after each further refusal up to kRefusedPauseMax, and once more just before its limit,
// so a limit holds a handful of attempts. A payload of kSingleAttemptSize or more is not sent again
// after a refusal: the send ends with it at once.
inline constexpr std::chrono::milliseconds kRefusedPause{250};
inline constexpr std::chrono::milliseconds kRefusedPauseMax{4000};

// One stored data payload: its archive, element type, variable name.
struct ReceivedSample {
  SampleBytes bytes;
  VariableType element_type = VariableType::Untyped;
  std::string variable;
  ArrayShape shape{};  // recorded by the validation at store (stored_shape); a catch reads it from here
};

// How much a ship keeps of one data id's samples that no catch has taken yet. The first sample of
// an id is always stored, whatever its size; a further one only while the id then holds at most
// `samples` samples and `bytes` bytes of archives. A catch takes them all at once and an exchange
// keeps only the oldest, so past these bounds the catcher has fallen behind and more samples would
// only grow the ship's memory: the payload is refused instead (the sender gets an error reply).
struct StoreLimits {
  std::size_t samples = 32;
  std::size_t bytes = std::size_t{256} * 1024 * 1024;
};

// Data id -> samples in arrival order, and the bounds a store keeps to.
struct ReceivedStore {
  std::unordered_map<std::uint32_t, std::vector<ReceivedSample>> by_id;
  StoreLimits limits;
};
// Behind a plain read/write lock held only to append or take.
using ReceivedData = nk::Guarded<ReceivedStore>;

// parse_data_payload for a payload as the layer hands it over: the data part is copied once, straight
// from the layer's slices, also when the payload came in fragments.
nk::Result<ParsedDataPayload> parse_received_payload(const nk::zenoh::Payload& payload);

// Parses a data payload, appends it under its data id, then announces the id (after the lock is
// released, so a woken catch finds the sample). A large archive (net::is_large) is
// kept in the payload's own buffers; a smaller one is copied into aligned memory. Fails with
// "payload too short" below 69 bytes, and with a "store full" error when the data id already holds
// what `received.limits` allows (nothing stored is dropped for it).
nk::Result<std::uint32_t> accept_data_payload(const nk::zenoh::Payload& payload, ReceivedData& received,
                                              nk::async::BroadcastSender<std::uint32_t>& update_channel);
// The same without the announcement: the caller announces the returned id itself.
nk::Result<std::uint32_t> store_data_payload(const nk::zenoh::Payload& payload, ReceivedData& received);

// Which registration attempt may put Wind packets into the wind inbox: only the newest one.
// Every attempt's receiver task subscribes to the same coordinator key, so without this an
// abandoned attempt's receiver would deliver each Wind packet a second time.
using WindGate = std::shared_ptr<std::atomic<std::uint64_t>>;

// How the start-up opens the ship's session; rat and ros1_relay use network::open_zenoh_session.
using SessionOpener = std::function<nk::Result<nk::zenoh::Session>()>;

// What a successful registration hands back: the link-lost receiver of its receiver task, and a
// subscription to its inbound broadcast made before the first join went out, so that whoever
// takes it over (the packet listener) sees every coordinator packet from the Welcome on.
struct Registration {
  nk::async::OneshotReceiver<> link_lost;
  nk::async::BroadcastReceiver<Inbound> inbound;
};

// A registration attempt whose link is set up and whose join has yet to be answered: what the
// join loop and the ready wait need, none of it the Client's. Dropping it abandons the attempt.
struct JoinAttempt {
  ShipKind kind;
  nk::zenoh::Publisher join_publisher;
  nk_archive::AlignedBuffer join_bytes;
  nk::async::BroadcastReceiver<Inbound> inbound;     // the attempt's own view of the coordinator's packets
  nk::async::BroadcastReceiver<Inbound> for_caller;  // handed on in the Registration
  nk::async::OneshotSender<> registered;
  nk::async::OneshotReceiver<> link_lost;
};

class Client {
 public:
  // Checks the timing and the ship name, reads the domain id, opens the session, declares the
  // data queryable, the best-effort data subscriber and the ping queryable and spawns their
  // responders. Must run inside the runtime the ship's tasks are to run on.
  static nk::async::Task<nk::Result<Client>> init(ShipKind kind, Timing timing, net::Qos qos,
                                                  bool rm_rules_on_disconnect,
                                                  std::shared_ptr<ConnectionState> connection,
                                                  SessionOpener open_session);

  // One registration attempt (the handshake): start_registration, then complete_registration. The
  // caller bounds the attempt with registration_timeout_ms; abandoning it leaves the link tasks it
  // spawned running and its channel ends in the slots. Declaration refusals are set-up faults
  // (nk::Fault with a fixed message).
  nk::async::Task<nk::Result<Registration>> register_();
  // The attempt's set-up, which waits for nothing: heartbeat publisher, outbound forwarder and
  // coordinator subscription (their ends go into the slots), the receiver task, the join publisher.
  // Run under the Client's mutex; the join loop then needs neither the Client nor its mutex.
  JoinAttempt start_registration();
  // The join loop (a join put after each wait of kJoinWait without a Welcome, and after each other
  // packet) and the ready wait.
  static nk::async::Task<nk::Result<Registration>> complete_registration(JoinAttempt attempt);

  // The ready wait of a registration: the next Ack on `inbound`.
  static nk::async::Task<nk::Result<void>> wait_for_ack(nk::async::BroadcastReceiver<Inbound>& inbound);
  // The attempt's error for a refused join put.
  static nk::Error register_error_mapper(const nk::Error& e);

  // ---- Sends of data payloads to other ships (send.cpp) ----
  // The payload of one send: the 69-byte header, then the archive.
  static std::vector<std::uint8_t> build_data_payload(std::uint32_t data_id, VariableType element_type,
                                                      std::string_view variable,
                                                      std::span<const std::uint8_t> archived);
  // A target's data key: nerok/{domain}/data/{sanitised name}; the name is not unpadded.
  static std::string target_data_key(std::uint16_t domain_id, std::string_view target);

  // The Reliable send: a data query repeated until the target acknowledges, pausing kReliablePause
  // after each query that brought no reply and backing off after refusals (kRefusedPause), and
  // ending at kReliableSendLimit with an error naming the variable, target, attempts and time (a
  // large payload's refusal ends it at once). It needs no lock: the shoot copies the session
  // handle and domain id out of the locked Client and sends with the lock released, so one slow or
  // dead target holds up no other exchange of the ship.
  static nk::async::Task<nk::Result<void>> send_reliable(std::shared_ptr<nk::zenoh::Session> session,
                                                         std::uint16_t domain_id, std::string target,
                                                         std::uint32_t data_id, std::string variable,
                                                         nk::zenoh::Payload payload);
  // send_reliable on this Client's session.
  nk::async::Task<nk::Result<void>> send_raw_to_other_client(const std::string& target, std::uint32_t data_id,
                                                             VariableType element_type, const std::string& variable,
                                                             std::span<const std::uint8_t> archived);
  // The same with the payload already built (build_data_payload's bytes), as a shoot shares it
  // between its targets.
  nk::async::Task<nk::Result<void>> send_raw_to_other_client(const std::string& target, std::uint32_t data_id,
                                                             const std::string& variable,
                                                             const nk::zenoh::Payload& payload);
  // The two sends of the send tasks take the payload built once by the shoot.
  // One best-effort put; success means only that the layer took it.
  static nk::async::Task<nk::Result<void>> send_raw_network(std::shared_ptr<nk::zenoh::Session> session,
                                                            std::uint16_t domain_id, std::string target,
                                                            nk::zenoh::Payload payload);
  // Data queries within kTryReliableBudget, kTryReliablePause apart (backing off after refusals as
  // the Reliable send does); the first acknowledgement ends it. Each attempt is limited to
  // kTryReliableAttemptLimit, or to the rest of the budget for a payload of kSingleAttemptSize or
  // more, whose refusal ends it at once.
  static nk::async::Task<nk::Result<void>> send_raw_network_bounded(std::shared_ptr<nk::zenoh::Session> session,
                                                                    std::uint16_t domain_id, std::string target,
                                                                    std::string variable, nk::zenoh::Payload payload);
  // One try-reliable attempt: a query at priority Data (DataLow when large) with BlockFirst and `limit`
  // as its timeout; a refusal fails with kind nk::ErrorKind::Refused;
  // with `source_sn`, the query carries it as its source info (every attempt of one send the same).
  static nk::async::Task<nk::Result<void>> try_send_network_once(std::shared_ptr<nk::zenoh::Session> session,
                                                                 std::string key, nk::zenoh::Payload payload,
                                                                 std::chrono::milliseconds limit,
                                                                 std::optional<std::uint32_t> source_sn = std::nullopt);

  std::shared_ptr<HeartbeatSlot> heartbeat_channel() const { return heartbeat_path; }
  std::shared_ptr<nk::zenoh::Session> session() const { return session_; }
  // The ship name as one key segment (checked and sanitised at init).
  const net::KeyChunk& name_chunk() const { return name_chunk_; }

  std::shared_ptr<InboundSlot> coordinator_receive;
  std::shared_ptr<OutboundSlot> coordinator_send;
  std::shared_ptr<HeartbeatSlot> heartbeat_path;
  ShipKind kind;
  std::shared_ptr<ConnectionState> connection;
  nk::async::BroadcastSender<std::uint32_t> update_channel;
  std::shared_ptr<ReceivedData> received_data;
  std::shared_ptr<nk::async::Mutex<nk::async::Receiver<net::Packet>>> wind_inbox;
  nk::async::Sender<net::Packet> wind_inbox_sender;
  Timing timing;
  net::Qos qos;
  std::uint16_t domain_id = 0;
  bool rm_rules_on_disconnect = false;

 private:
  Client(ShipKind k, net::KeyChunk chunk, Timing t) : kind(std::move(k)), timing(t), name_chunk_(std::move(chunk)) {}

  std::shared_ptr<nk::zenoh::Session> session_;
  net::KeyChunk name_chunk_;
  WindGate wind_gate_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

using SharedClient = std::shared_ptr<nk::async::Mutex<Client>>;

}  // namespace nk_sea::client

// Client { kind: Rat("r"), domain_id: 0, rm_rules_on_disconnect: false, timing: Timing { .. }, .. }
template <>
struct fmt::formatter<nk_sea::client::Client> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  auto format(const nk_sea::client::Client& c, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "Client {{ kind: {}, domain_id: {}, rm_rules_on_disconnect: {}, timing: {}, .. }}",
                          c.kind, c.domain_id, c.rm_rules_on_disconnect, nk_sea::to_string(c.timing));
  }
};
