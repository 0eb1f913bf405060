// A ship's link to the messaging layer and to the coordinator: the `Client` record, its start-up,
// the registration handshake, and the store of data payloads received from other ships.
//
// Rules for callers:
// - the ship keeps its `Client` behind an asynchronous mutex (`SharedClient`); a registration
//   attempt holds that mutex for its set-up only, every other user only to copy a handle;
// - what the ship sends to and hears from the coordinator goes through the newest attempt's `Link`
//   in the `LinkSlot` (`Client::link`), which the ship reads without the Client lock;
// - replacing an attempt's Link, or dropping the last Client and ship handle of the slot, ends
//   that attempt's link tasks.
#pragma once

#include <nk_archive/buffer.hpp>
#include <nk_async/broadcast.hpp>
#include <nk_async/channel.hpp>
#include <nk_async/oneshot.hpp>
#include <nk_async/runtime.hpp>
#include <nk_async/sync.hpp>
#include <nk_common/guarded.hpp>
#include <nk_common/result.hpp>
#include <nk_sea/client/client.hpp>
#include <nk_sea/client/sample_bytes.hpp>
#include <nk_sea/net/data_payload.hpp>
#include <nk_sea/net/keys.hpp>
#include <nk_sea/net/packet.hpp>
#include <nk_sea/net/qos.hpp>
#include <nk_sea/sea.hpp>
#include <nk_sea/timing.hpp>
#include <nk_zenoh/zenoh.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "link_slot.hpp"

namespace nk_sea::client {

inline constexpr std::size_t kUpdateCapacity = 100;
inline constexpr std::size_t kWindInboxCapacity = 100;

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

// Which registration attempt may put Wind packets into the wind inbox: only the newest one. An
// attempt's receiver task ends when the next attempt replaces its Link, but that abort lands at
// the task's next wait; the gate keeps a Wind packet it is handling then from arriving twice.
using WindGate = std::shared_ptr<std::atomic<std::uint64_t>>;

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
  // caller bounds the attempt with registration_timeout_ms; an abandoned attempt's Link stays in
  // the slot, serving the ship, until the next attempt replaces it. Declaration refusals are
  // set-up faults (nk::Fault with a fixed message).
  nk::async::Task<nk::Result<Registration>> register_();
  // The attempt's set-up, which waits for nothing: heartbeat publisher, outbound forwarder,
  // coordinator subscription and receiver task, owned by a new Link that replaces the previous
  // one; the join publisher. Run under the Client's mutex; the join loop then needs neither the
  // Client nor its mutex.
  JoinAttempt start_registration();
  // The join loop (a join put after each wait of kJoinWait without a Welcome, and after each other
  // packet) and the ready wait.
  static nk::async::Task<nk::Result<Registration>> complete_registration(JoinAttempt attempt);

  // The ready wait of a registration: the next Ack on `inbound`.
  static nk::async::Task<nk::Result<void>> wait_for_ack(nk::async::BroadcastReceiver<Inbound>& inbound);
  // The attempt's error for a refused join put.
  static nk::Error register_error_mapper(const nk::Error& e);

  // The payload of one send: the 69-byte header, then the archive.
  static std::vector<std::uint8_t> build_data_payload(std::uint32_t data_id, VariableType element_type,
                                                      std::string_view variable,
                                                      std::span<const std::uint8_t> archived);

  // The newest attempt's Link (empty before the first attempt): its outbound end
  // (coordinator_send), a subscription to its inbound broadcast (coordinator_receive) and its
  // heartbeat trigger (heartbeat_path). Shared with the ship, which reads it without the Client lock.
  std::shared_ptr<const LinkSlot> link() const { return link_; }
  std::shared_ptr<nk::zenoh::Session> session() const { return session_; }
  // The ship name as one key segment (checked and sanitised at init).
  const net::KeyChunk& name_chunk() const { return name_chunk_; }
  const ShipKind& kind() const { return kind_; }
  std::uint16_t domain_id() const { return domain_id_; }
  bool rm_rules_on_disconnect() const { return rm_rules_on_disconnect_; }
  const Timing& timing() const { return timing_; }
  // The stored data payloads and the announcement of each new one; fixed for the Client's life.
  std::shared_ptr<ReceivedData> received_data() const { return received_data_; }
  nk::async::BroadcastReceiver<std::uint32_t> subscribe_updates() const { return update_channel_.subscribe(); }
  // Wind packets of the newest attempt, in arrival order; fixed for the Client's life.
  std::shared_ptr<nk::async::Mutex<nk::async::Receiver<net::Packet>>> wind_inbox() const { return wind_inbox_; }

 private:
  Client(ShipKind k, net::KeyChunk chunk, Timing t) : kind_(std::move(k)), timing_(t), name_chunk_(std::move(chunk)) {}

  ShipKind kind_;
  Timing timing_;
  net::Qos qos_;
  std::uint16_t domain_id_ = 0;
  bool rm_rules_on_disconnect_ = false;
  std::shared_ptr<ConnectionState> connection_;
  std::shared_ptr<nk::zenoh::Session> session_;
  net::KeyChunk name_chunk_;
  std::shared_ptr<LinkSlot> link_ = std::make_shared<LinkSlot>();
  nk::async::BroadcastSender<std::uint32_t> update_channel_;
  std::shared_ptr<ReceivedData> received_data_;
  std::shared_ptr<nk::async::Mutex<nk::async::Receiver<net::Packet>>> wind_inbox_;
  nk::async::Sender<net::Packet> wind_inbox_sender_;
  WindGate wind_gate_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace nk_sea::client

// Client { kind: Rat("r"), domain_id: 0, rm_rules_on_disconnect: false, timing: Timing { .. }, .. }
template <>
struct fmt::formatter<nk_sea::client::Client> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  auto format(const nk_sea::client::Client& c, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "Client {{ kind: {}, domain_id: {}, rm_rules_on_disconnect: {}, timing: {}, .. }}",
                          c.kind(), c.domain_id(), c.rm_rules_on_disconnect(), nk_sea::to_string(c.timing()));
  }
};
