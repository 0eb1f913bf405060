/*
 * Stores the data payloads other ships send, sets up a ship's client and runs its registration
 * handshake with the coordinator. A received payload is parsed, its archive shape checked, and
 * then appended under its data id, within per-id limits, in the shared ReceivedData; announcing
 * the id is a separate step. Client::init opens the session and spawns the data queryable,
 * best-effort subscriber and heartbeat responders, all feeding that same store and update channel.
 * A registration is start_registration, which builds a new Link of tasks that replaces the
 * previous attempt's in the LinkSlot, followed by complete_registration, which puts the join until
 * a Welcome arrives and, if asked, waits for the ready Ack. The attempts share the
 * ConnectionState, the wind inbox sender and the wind gate counter.
 */
#include "client.hpp"

#include "link.hpp"
#include "responders.hpp"
#include <nk_async/time.hpp>
#include <nk_common/fault.hpp>
#include <nk_log/escape.hpp>
#include <nk_log/log.hpp>
#include <nk_sea/client/packet_wait.hpp>
#include <nk_sea/net/data_payload.hpp>
#include <nk_sea/net/large.hpp>
#include <nk_sea/net/net_array.hpp>
#include <nk_sea/net/padding.hpp>

#include <array>
#include <chrono>

#include "../fifo.hpp"

namespace nk_sea::client {

namespace {
constexpr const char* kTarget = "nk_sea::client";
// How long the join loop waits for any coordinator packet before putting the join request again.
constexpr auto kJoinWait = std::chrono::milliseconds(500);
// The reserved coordinator-side name; a Rat with it never waits for readiness.
constexpr std::string_view kNerokName = "#nerok";
}  // namespace

nk::Result<ParsedDataPayload> parse_received_payload(const nk::zenoh::Payload& payload) {
  // This check comes first so that the subtraction below cannot wrap around for a payload shorter
  // than the header.
  if (payload.size() < net::kDataPayloadHeaderSize) return nk::err("payload too short");
  std::array<std::uint8_t, net::kDataPayloadHeaderSize> header{};
  if (!payload.copy_to(0, header)) return nk::err("payload too short");
  // The header is parsed from a fixed-size copy, so the parser never reads the layer's possibly
  // fragmented slices itself.
  ParsedDataPayload out = parse_data_payload_header(header);
  // Straight from the layer's slices into aligned memory: a fragmented payload is never joined first.
  const std::size_t data_size = payload.size() - net::kDataPayloadHeaderSize;
  out.data.reserve(data_size);
  // grow_uninit extends the buffer by data_size bytes that copy_to then fills completely; a
  // refused copy leaves the result unreturned.
  if (!payload.copy_to(net::kDataPayloadHeaderSize, std::span(out.data.grow_uninit(data_size), data_size)))
    return nk::err("payload too short");
  return out;
}

nk::Result<std::uint32_t> accept_data_payload(const nk::zenoh::Payload& payload, ReceivedData& received,
                                              nk::async::BroadcastSender<std::uint32_t>& update_channel) {
  // store_data_payload has released the store's write lock by the time it returns, so the id is
  // announced only once the sample can be found.
  NK_TRY(const std::uint32_t id, store_data_payload(payload, received));
  (void)update_channel.send(id);  // no waiting catch is no error
  return id;
}

nk::Result<std::uint32_t> store_data_payload(const nk::zenoh::Payload& payload, ReceivedData& received) {
  ReceivedSample sample;
  std::uint32_t id = 0;
  // A large archive is kept as it came. A smaller one may share one of the layer's receive buffers
  // with other messages, which a kept payload would hold on to.
  if (payload.size() >= net::kDataPayloadHeaderSize && net::is_large(payload.size() - net::kDataPayloadHeaderSize)) {
    std::array<std::uint8_t, net::kDataPayloadHeaderSize> header{};
    if (!payload.copy_to(0, header)) return nk::err("payload too short");
    ParsedDataPayload parsed = parse_data_payload_header(header);
    id = parsed.data_id;
    // The kept bytes start past the header, so the sample holds only the archive, while the name
    // and element type come from the copied header.
    sample = ReceivedSample{SampleBytes::kept(payload, net::kDataPayloadHeaderSize), parsed.element_type,
                            std::move(parsed.name)};
  } else {
    NK_TRY(auto parsed, parse_received_payload(payload));
    id = parsed.data_id;
    sample = ReceivedSample{std::move(parsed.data), parsed.element_type, std::move(parsed.name)};
  }
  // The one validation of a sample: a damaged or hostile payload never lands beside honest samples
  // of the same data id (a catch discards every sample taken under an id when one of them is
  // refused), and the catch reads the shape recorded here.
  auto shape = stored_shape(sample.bytes, sample.element_type);
  // A refused shape returns before the store is locked, so no empty entry is created under the id.
  if (!shape)
    return nk::err("archive of '{}' is not a valid NetArray of its element type: {}", nk::log::escaped(sample.variable),
                   shape.error());
  sample.shape = *shape;
  {
    // The write lock covers both the limit check and the append, so two concurrent stores under
    // one id cannot both pass a check that only one of them fits.
    auto store = received.write();
    auto& samples = store->by_id[id];
    if (!samples.empty()) {
      std::size_t bytes = sample.bytes.size();
      for (const auto& s : samples) bytes += s.bytes.size();
      // The count is taken before the new sample, while the byte total includes it. For example,
      // 31 samples totalling 200 MiB plus a 60 MiB sample gives 260 MiB, which exceeds the 256 MiB
      // default and is refused even though the count is under 32.
      if (samples.size() >= store->limits.samples || bytes > store->limits.bytes) {
        return nk::err(
            "store full: data id {} already holds {} samples not yet caught; at most {} samples and {} bytes are kept "
            "per data id",
            id, samples.size(), store->limits.samples, store->limits.bytes);
      }
    }
    samples.push_back(std::move(sample));
  }
  return id;
}

nk::async::Task<nk::Result<Client>> Client::init(ShipKind kind, Timing timing, net::Qos qos,
                                                 bool rm_rules_on_disconnect,
                                                 std::shared_ptr<ConnectionState> connection,
                                                 SessionOpener open_session) {
  // The timing and the name are checked before a session is opened, so bad options fail without
  // touching the network.
  if (auto r = timing.validate(); !r) co_return std::move(r).error();
  // A name that cannot form one key segment would only fail later, inside a declaration.
  auto chunk = net::KeyChunk::from_ship_name(kind.name);
  if (!chunk) co_return std::move(chunk).error();
  const std::uint16_t domain = net::get_domain_id();
  // Only a non-default domain is logged.
  if (domain != 0) NK_INFO(kTarget, "Client using domain ID {}", domain);
  auto opened = open_session();
  if (!opened) co_return std::move(opened).error();

  Client c(std::move(kind), std::move(*chunk), timing);
  c.session_ = std::make_shared<nk::zenoh::Session>(std::move(opened).value());
  auto [update_tx, first_update_rx] = nk::async::broadcast<std::uint32_t>(kUpdateCapacity);
  {
    auto unused = std::move(first_update_rx);
  }  // announcements only reach later subscribers
  c.update_channel_ = std::move(update_tx);
  c.received_data_ = std::make_shared<ReceivedData>();
  auto [wind_tx, wind_rx] = nk::async::channel<net::Packet>(kWindInboxCapacity);
  c.wind_inbox_sender_ = std::move(wind_tx);
  c.wind_inbox_ = std::make_shared<nk::async::Mutex<nk::async::Receiver<net::Packet>>>(std::move(wind_rx));
  c.connection_ = std::move(connection);
  c.qos_ = qos;
  c.domain_id_ = domain;
  c.rm_rules_on_disconnect_ = rm_rules_on_disconnect;

  const std::string& name = c.kind_.name;
  const std::string data_key = net::data_key(domain, c.name_chunk_);
  auto queryable = DataResponder::declare(*c.session_, data_key, c.received_data_, c.update_channel_);
  if (!queryable) nk::fault("Failed to create data queryable");
  // The queryable holds a share of the session, so the session lives at least as long as the
  // responder task.
  queryable->session = c.session_;
  NK_DEBUG(kTarget, "Client {} queryable declared on {}", name, data_key);
  auto [ready_tx, ready_rx] = nk::async::oneshot();
  nk::async::spawn(serve_data_queries(std::move(*queryable), std::move(ready_tx)));
  (void)co_await ready_rx.recv();
  NK_DEBUG(kTarget, "Client {} queryable handler ready", name);

  auto subscriber = detail::declare_sample_fifo(*c.session_, data_key);
  if (!subscriber) nk::fault("Failed to create data subscriber");
  NK_DEBUG(kTarget, "Client {} best-effort subscriber declared on {}", name, data_key);
  // The best-effort path stores into the same ReceivedData and announces on the same channel as
  // the queryable, so a catch sees samples from both paths alike.
  nk::async::spawn(listen_best_effort(std::make_shared<detail::SampleFifo>(std::move(*subscriber)), c.received_data_,
                                      c.update_channel_));

  const std::string ping_key = net::ping_key(domain, c.name_chunk_);
  auto pings = detail::declare_query_fifo(*c.session_, ping_key);
  if (!pings) nk::fault("Failed to create heartbeat queryable");
  NK_DEBUG(kTarget, "Client {} heartbeat queryable on {}", name, ping_key);
  nk::async::spawn(answer_heartbeats(std::make_shared<detail::QueryFifo>(std::move(*pings))));
  co_return std::move(c);
}

nk::Error Client::register_error_mapper(const nk::Error& e) { return nk::err("Failed to send join request: {}", e); }

nk::async::Task<nk::Result<void>> Client::wait_for_ack(nk::async::BroadcastReceiver<Inbound>& inbound) {
  auto ack = co_await wait_for_packet(inbound, [](const net::Packet& p) { return p.kind.is<net::PacketKind::Ack>(); },
                                      {.what = "Receiver"});
  // Every failure of the wait, whatever its kind, is reported as a closed channel.
  if (!ack) co_return nk::err("Could not receive from coordinator: {}", nk::async::kChannelClosed);
  NK_DEBUG(kTarget, "Received ack, all clients connected!");
  co_return nk::ok();
}

nk::async::Task<nk::Result<Registration>> Client::register_() {
  co_return co_await complete_registration(start_registration());
}

JoinAttempt Client::start_registration() {
  const std::string& name = kind_.name;
  // The link is marked unproven before any of this attempt's tasks are spawned, so a link proven
  // by an earlier attempt is not taken as proven now.
  connection_->mark_link_unproven();
  const std::string sub_key = net::coord_to_client_key(domain_id_, name_chunk_);
  const std::string out_key = net::client_to_coord_key(domain_id_, name_chunk_);
  const std::string join_key = net::join_key(domain_id_);
  const std::string heartbeat_key = net::client_heartbeat_key(domain_id_, name_chunk_);

  auto heartbeat_publisher =
      session_->declare_publisher(heartbeat_key, {.reliability = nk::zenoh::Reliability::Reliable,
                                                  .congestion_control = nk::zenoh::CongestionControl::Drop,
                                                  .priority = nk::zenoh::Priority::RealTime});
  if (!heartbeat_publisher) nk::fault("Failed to create coordinator heartbeat publisher");

  // The newest attempt alone feeds the wind inbox.
  const std::uint64_t attempt = wind_gate_->fetch_add(1, std::memory_order_acq_rel) + 1;

  std::vector<nk::async::AbortHandle> tasks;
  // The heartbeat trigger holds at most one pending signal.
  auto [beat_tx, beat_rx] = nk::async::channel<Signal>(1);
  tasks.push_back(
      nk::async::spawn(publish_heartbeats(std::move(*heartbeat_publisher), std::move(beat_rx))).abort_handle());
  NK_DEBUG(kTarget, "Client {} listening on {}", name, sub_key);

  auto outbound = open_outbound(*session_, out_key, qos_);
  auto [in_tx, first_in_rx] = nk::async::broadcast<Inbound>(kInboundCapacity);
  {
    auto unused = std::move(first_in_rx);
  }
  auto subscriber = subscribe_coordinator(
      *session_, sub_key, std::make_shared<CoordinatorFeed>(in_tx, kind_, connection_, timing_.disconnect_timeout()));
  if (!subscriber) nk::fault("Failed to create coordinator subscriber");
  tasks.push_back(nk::async::spawn(std::move(outbound.forwarder)).abort_handle());

  auto [lost_tx, lost_rx] = nk::async::oneshot();
  auto [registered_tx, registered_rx] = nk::async::oneshot();
  tasks.push_back(
      nk::async::spawn(receive_from_coordinator(ReceiverLink{
                           .subscription = std::make_shared<CoordinatorSubscription>(std::move(*subscriber)),
                           .wind_inbox = wind_inbox_sender_,
                           .link_lost = std::move(lost_tx),
                           .registered = std::move(registered_rx),
                           .registration_timeout = timing_.registration_timeout(),
                           .connection = connection_,
                           .wind_gate = wind_gate_,
                           .attempt = attempt,
                           .session = session_,
                       }))
          .abort_handle());

  // This is the join loop's own subscription; like for_caller, it is taken before the join goes
  // out, so the Welcome cannot be missed.
  auto inbound = in_tx.subscribe();
  // Routes the coordinator queues at join time can arrive before the caller could subscribe.
  auto for_caller = in_tx.subscribe();
  // The previous attempt's tasks end here; the ship's sends and subscriptions go to this one.
  link_->replace(
      std::make_unique<Link>(std::move(outbound.sender), std::move(in_tx), std::move(beat_tx), std::move(tasks)));

  net::Packet join{net::Header::join_request(),
                   net::PacketKind::JoinRequest{.kind = net::Sea::pad_ship_kind_name(kind_),
                                                .rm_rules_on_disconnect = rm_rules_on_disconnect_,
                                                .domain_id = domain_id_,
                                                .qos = qos_,
                                                .disconnect_timeout_ms = timing_.disconnect_timeout_ms}};
  auto join_bytes = net::encode_packet(join);
  if (!join_bytes) nk::fault("Failed to serialize join request");
  auto join_publisher = session_->declare_publisher(join_key, coordinator_publisher_options(qos_.reliability));
  if (!join_publisher) nk::fault("Failed to create join publisher");
  NK_DEBUG(kTarget, "Sending join request to {}", join_key);

  // Nothing has been put yet; the first join goes out in complete_registration, which needs none
  // of the Client's fields.
  return JoinAttempt{.kind = kind_,
                     .join_publisher = std::move(*join_publisher),
                     .join_bytes = std::move(*join_bytes),
                     .inbound = std::move(inbound),
                     .for_caller = std::move(for_caller),
                     .registered = std::move(registered_tx),
                     .link_lost = std::move(lost_rx)};
}

nk::async::Task<nk::Result<Registration>> Client::complete_registration(JoinAttempt attempt) {
  std::optional<net::PacketKind::Welcome> welcome;
  while (!welcome) {
    // The same encoded join is put again on each pass of the loop, and a refused put ends the
    // attempt.
    if (auto r = attempt.join_publisher.put(nk::zenoh::BytesView(attempt.join_bytes.bytes())); !r)
      co_return register_error_mapper(r.error());
    // Any packet ends the wait, and so does a lag report: each puts the join again, as silence does.
    auto packet = co_await wait_for_packet(attempt.inbound, [](const net::Packet&) { return true; },
                                           {.deadline = nk::async::Clock::now() + kJoinWait,
                                            .on_lag = PacketWait::OnLag::Report,
                                            .what = "Register receiver"});
    // A lag loses packets, possibly a Welcome, so the join is simply put again.
    if (!packet && packet.error().is(nk::ErrorKind::Lagged)) continue;  // logged by the wait
    if (!packet && packet.error().is(nk::ErrorKind::TimedOut)) {
      NK_DEBUG(kTarget, "Join request timeout, retrying...");
      continue;
    }
    if (!packet) co_return nk::err("Channel error during registration: {}", nk::async::kChannelClosed);
    // Any packet other than a Welcome is dropped, and the loop puts the join once more.
    if (auto* w = packet->kind.get_if<net::PacketKind::Welcome>()) {
      NK_DEBUG(kTarget, "Received welcome from coordinator");
      welcome = *w;
    }
  }

  const ShipKind& kind = attempt.kind;
  // The reserved coordinator-side Rat name skips the ready wait even when the Welcome asks for it.
  const bool reserved_rat = kind.is_rat() && kind.name == kNerokName;
  if (!reserved_rat && welcome->wait_for_ready) {
    NK_INFO(kTarget, "{}: waiting for coordinator ready signal", kind);
    // The Ack is read from the same inbound subscription the join loop used.
    if (auto r = co_await wait_for_ack(attempt.inbound); !r) co_return std::move(r).error();
  }
  (void)attempt.registered.send();
  // The caller receives the for_caller subscription, which still holds every packet queued since
  // the join, the Welcome included.
  co_return Registration{std::move(attempt.link_lost), std::move(attempt.for_caller)};
}

}  // namespace nk_sea::client
