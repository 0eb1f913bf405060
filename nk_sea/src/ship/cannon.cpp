// The exchange of variables between ships: shoot (archive once, then every target side by side), the
// typed and dynamic catches, and the take operations on the received-data map.
#include <nk_archive/archive.hpp>
#include <nk_async/broadcast.hpp>
#include <nk_async/select.hpp>
#include <nk_common/fault.hpp>
#include <nk_log/log.hpp>
#include <nk_sea/net/data_payload.hpp>
#include <nk_sea/net/large.hpp>
#include <nk_sea/net/padding.hpp>
#include <nk_sea/ship/ship.hpp>
#include <nk_zenoh/zenoh.hpp>

#include <fmt/ranges.h>

#include <mutex>

#include "client/send.hpp"
#include "state.hpp"

namespace nk_sea::ship {

namespace {

constexpr const char* kTarget = "nk_sea::ship";

// A scratch writer per thread, reused from one shoot to the next.
nk_archive::Writer& shot_writer() {
  thread_local nk_archive::Writer writer;
  return writer;
}

std::string_view type_name(VariableType t) {
  switch (t) {
    case VariableType::U8:
      return "U8";
    case VariableType::I32:
      return "I32";
    case VariableType::F32:
      return "F32";
    case VariableType::F64:
      return "F64";
    case VariableType::Untyped:
      break;
  }
  return "Untyped";
}

// Removes and returns every sample stored under `data_id`, waiting for an announcement while
// there is none. The subscription exists before the first look, so no announcement is missed.
// The wait ends with an error once the ship shuts down (a torpedo, or a lost coordinator under
// ReconnectPolicy::Never): no route can bring the data any more, and the host's call would
// otherwise block for ever. What was stored before is still returned; the map stays untouched.
// With a source, the wait ends the same way once that ship is declared dead by its peer monitor.
struct CatchSource {
  std::string name;
  nk::async::CancellationToken dead;
};
nk::async::Task<nk::Result<std::vector<client::ReceivedSample>>> take_samples(client::SharedClient client,
                                                                              nk::async::CancellationToken shutdown,
                                                                              std::uint32_t data_id,
                                                                              std::string_view lag_line,
                                                                              std::optional<CatchSource> source = {}) {
  // Without a source, a token that is never cancelled.
  const nk::async::CancellationToken source_dead = source ? source->dead : nk::async::CancellationToken();
  std::shared_ptr<client::ReceivedData> received;
  std::optional<nk::async::BroadcastReceiver<std::uint32_t>> updates;
  {
    auto guard = co_await client->lock();
    received = guard->received_data();
    updates.emplace(guard->subscribe_updates());
  }
  for (;;) {
    {
      auto store = received->write();
      if (auto it = store->by_id.find(data_id); it != store->by_id.end()) {
        auto samples = std::move(it->second);
        store->by_id.erase(it);
        co_return samples;
      }
    }
    auto woke = co_await nk::async::select_biased(updates->recv(), shutdown.cancelled(), source_dead.cancelled());
    if (woke.index() == 1) {
      co_return nk::err_of(nk::ErrorKind::Cancelled,
                           "the ship shut down (torpedoed or lost the coordinator) while waiting for data id {}",
                           data_id);
    }
    if (woke.index() == 2) {
      co_return nk::err_of(nk::ErrorKind::Closed, "the source {} was declared dead while waiting for data id {}",
                           source->name, data_id);
    }
    auto& next = std::get<0>(woke);
    if (next.is_lagged()) {
      NK_DEBUG(kTarget, "{} receiver lagged by {} messages, checking buffer", lag_line, next.missed());
    } else if (next.is_closed()) {
      co_return nk::err("Update channel closed while waiting for data");
    }
  }
}

template <class T>
std::string matrix_text(const typename net::NetArray<T>::Matrix& m) {
  const std::span<const T> elements(m.data(), static_cast<std::size_t>(m.size()));
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    return fmt::format("[{}] {} x {}", fmt::join(std::vector<unsigned>(elements.begin(), elements.end()), ", "),
                       m.rows(), m.cols());
  } else {
    return fmt::format("[{}] {} x {}", fmt::join(elements, ", "), m.rows(), m.cols());
  }
}

// The text of a stored sample, read through the shape its validation at store recorded.
template <class T>
std::string dyn_text(const client::SampleBytes& bytes, const client::ArrayShape& shape) {
  typename net::NetArray<T>::Matrix matrix(static_cast<Eigen::Index>(shape.rows),
                                           static_cast<Eigen::Index>(shape.cols));
  client::copy_block<T>(bytes, shape, std::span<T>(matrix.data(), static_cast<std::size_t>(matrix.size())),
                        static_cast<std::size_t>(shape.rows), static_cast<std::size_t>(shape.cols));
  return matrix_text<T>(matrix);
}

// The archive's root and alignment add at most this to the element bytes.
constexpr std::size_t kArchiveOverhead = 64;

nk::Result<void> check_payload_size(std::string_view variable, std::size_t payload_size) {
  if (payload_size <= kMaxDataPayloadSize) return nk::ok();
  return nk::err_of(nk::ErrorKind::Invalid,
                    "'{}' is too large to send: its data payload would be {} bytes, and a ship receives at most 1 GiB "
                    "in one message ({} bytes are left for the payload)",
                    variable, payload_size, kMaxDataPayloadSize);
}

// What the payload of `elements` bytes comes to, at most; saturates instead of wrapping.
std::size_t payload_size_of(std::size_t elements) {
  constexpr std::size_t kAdded = net::kDataPayloadHeaderSize + kArchiveOverhead;
  return elements > SIZE_MAX - kAdded ? SIZE_MAX : elements + kAdded;
}

// The error of a Reliable send to a target its peer monitor has declared dead: not attempted,
// since nothing acknowledges it until the target is heard of again.
nk::Error dead_target_error(const std::string& variable, const std::string& target, const std::string& peer) {
  return nk::err_of(nk::ErrorKind::Closed,
                    "Reliable send of '{}' to '{}' not attempted: {} was declared dead and has not answered since",
                    variable, target, peer);
}

// Serves every target with one DataPayload: every Reliable query and send task shares its bytes.
// The Reliable targets are waited for side by side (one in place, the others in tasks), so a
// shoot's wait is bounded by one send limit however many targets are slow or gone; one declared
// dead fails at once. The send tasks of the other targets start first. It takes the session and
// domain id rather than the Client: no send, Reliable ones included, waits on the network with the
// Client locked, so other exchanges of the ship go on while a target is slow or dead.
nk::async::Task<nk::Result<void>> send_to_targets(std::shared_ptr<nk::zenoh::Session> session, std::uint16_t domain_id,
                                                  std::shared_ptr<SendSlotMap> send_slots,
                                                  std::shared_ptr<nk::async::Runtime> runtime,
                                                  std::shared_ptr<PeerDeaths> deaths,
                                                  std::vector<NetworkShipAddress> targets, std::uint32_t data_id,
                                                  nk::zenoh::Payload payload, VariableType element_type,
                                                  std::string variable) {
  // Each target's failure, in target order: the shoot reports the first as before.
  std::vector<std::optional<nk::Error>> failures(targets.size());
  std::optional<std::size_t> in_place;  // the Reliable target this call waits for itself
  std::vector<std::pair<std::size_t, nk::async::JoinHandle<nk::Result<void>>>> reliable_tasks;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const NetworkShipAddress& address = targets[i];
    const std::string& target = address.kind.name;
    if (!address.node_mode.dispatch_is_async()) {
      if (deaths) {
        std::string peer = net::Sea::reverse_padding(target);
        if (deaths->is_dead(peer)) {
          failures[i] = dead_target_error(variable, target, peer);
          continue;
        }
      }
      if (!in_place) {
        in_place = i;
      } else {
        reliable_tasks.emplace_back(
            i, runtime->spawn(client::send_reliable(session, domain_id, target, data_id, variable, payload)));
      }
      continue;
    }

    const bool try_reliable = address.node_mode.reliability == net::Reliability::TryReliable;
    SendSlots pair;
    {
      auto slots = send_slots->write();
      auto [it, inserted] = slots->try_emplace({target, variable});
      if (inserted) it->second = SendSlots::new_();
      pair = it->second;
    }
    SendJob job{.variable = variable,
                .target = target,
                .send_limit = try_reliable ? kTryReliableSendLimit : kBestEffortSendLimit,
                .slots = pair.slots,
                .session = session,
                .payload = payload,
                .permit = pair.slots->try_acquire(),
                .queued = std::nullopt,
                .data_id = data_id,
                .target_qos = address.node_mode,
                .domain_id = domain_id,
                .try_reliable = try_reliable,
                .element_type = element_type};
    if (!job.permit) {
      if (!try_reliable) {
        NK_DEBUG(kTarget, "Dropping {} message '{}' for '{}': send already in progress", address.node_mode, variable,
                 target);
        continue;
      }
      const std::size_t before = pair.waiting->fetch_add(1, std::memory_order_relaxed);
      if (before >= kMaxWaitingPerPair) {
        pair.waiting->fetch_sub(1, std::memory_order_relaxed);
        failures[i] = queue_full_error(variable, target, before);
        continue;
      }
      job.queued.emplace(pair.waiting);
    }
    (void)runtime->spawn(dispatch_send(std::move(job)));
  }
  if (in_place) {
    auto sent =
        co_await client::send_reliable(session, domain_id, targets[*in_place].kind.name, data_id, variable, payload);
    if (!sent) failures[*in_place] = std::move(sent).error();
  }
  payload = {};  // the tasks keep their own handles
  for (auto& [i, task] : reliable_tasks) {
    auto ended = co_await task.join();
    if (!ended) {
      failures[i] =
          nk::err("Reliable send of '{}' to '{}' ended early: {}", variable, targets[i].kind.name, ended.error());
    } else if (!*ended) {
      failures[i] = std::move(*ended).error();
    }
  }
  std::optional<nk::Error> first_failure;
  for (auto& failure : failures)
    if (failure) remember_failure(first_failure, std::move(*failure));
  if (first_failure) co_return std::move(*first_failure);
  co_return nk::ok();
}

// shoot_bytes on what the sends need.
nk::async::Task<nk::Result<void>> shoot_payload(std::shared_ptr<nk::zenoh::Session> session, std::uint16_t domain_id,
                                                std::shared_ptr<SendSlotMap> send_slots,
                                                std::shared_ptr<nk::async::Runtime> runtime,
                                                std::shared_ptr<PeerDeaths> deaths,
                                                std::vector<NetworkShipAddress> targets, std::uint32_t data_id,
                                                std::shared_ptr<const nk_archive::AlignedBuffer> data,
                                                VariableType element_type, std::string variable) {
  if (auto fits = check_payload_size(variable, payload_size_of(data->size())); !fits) co_return std::move(fits).error();
  // Built once for every target; the archive's buffer goes when the payload holds the copy.
  nk::zenoh::Payload payload(client::Client::build_data_payload(data_id, element_type, variable, data->bytes()));
  data.reset();
  co_return co_await send_to_targets(std::move(session), domain_id, std::move(send_slots), std::move(runtime),
                                     std::move(deaths), std::move(targets), data_id, std::move(payload), element_type,
                                     std::move(variable));
}

}  // namespace

template <class T>
nk::async::Task<nk::Result<void>> NetworkShipImpl::shoot(const std::vector<NetworkShipAddress>& targets,
                                                         std::uint32_t data_id, const net::NetArray<T>& data,
                                                         VariableType element_type, std::string variable) {
  return shoot<T>(targets, data_id, net::NetArrayRef<T>::of(data), element_type, std::move(variable));
}

template <class T>
nk::async::Task<nk::Result<void>> NetworkShipImpl::shoot(const std::vector<NetworkShipAddress>& targets,
                                                         std::uint32_t data_id, net::NetArrayRef<T> data,
                                                         VariableType element_type, std::string variable) {
  // The archive goes straight behind room for the header, so the elements are copied once: a
  // large payload is that buffer itself, handed to the layer; a small one is copied into the
  // layer, which costs less than a buffer of its own and leaves the writer's buffer for the next
  // shoot.
  if (auto fits = check_payload_size(variable, payload_size_of(data.data.size_bytes())); !fits)
    co_return std::move(fits).error();
  auto written = shot_writer().write_after(net::kDataPayloadHeaderSize, data);
  if (!written) nk::fault("Could not serialize data");
  if (net::is_large(written->size())) {  // handed to the layer, not copied
    co_return co_await shoot_prepared(targets, data_id, PreparedShot{shot_writer().take()}, element_type,
                                      std::move(variable));
  }
  net::write_data_payload_header(written->data(), data_id, static_cast<std::uint8_t>(element_type), variable);
  nk::zenoh::Payload payload{nk::zenoh::BytesView(*written)};
  co_return co_await send_to_targets(state_->session, state_->domain_id, state_->send_slots, state_->runtime,
                                     state_->peer_deaths, targets, data_id, std::move(payload), element_type,
                                     std::move(variable));
}

template <class T>
std::optional<NetworkShipImpl::PreparedShot> NetworkShipImpl::prepare_shot(net::NetArrayRef<T> data) {
  if (payload_size_of(data.data.size_bytes()) > kMaxDataPayloadSize) return std::nullopt;  // shoot refuses it
  if (!shot_writer().write_after(net::kDataPayloadHeaderSize, data)) return std::nullopt;
  return PreparedShot{shot_writer().take()};
}

nk::async::Task<nk::Result<void>> NetworkShipImpl::shoot_prepared(const std::vector<NetworkShipAddress>& targets,
                                                                  std::uint32_t data_id, PreparedShot shot,
                                                                  VariableType element_type, std::string variable) {
  if (auto fits = check_payload_size(variable, shot.bytes.size()); !fits) co_return std::move(fits).error();
  net::write_data_payload_header(shot.bytes.data(), data_id, static_cast<std::uint8_t>(element_type), variable);
  auto bytes = std::make_shared<const nk_archive::AlignedBuffer>(std::move(shot.bytes));
  const nk::zenoh::BytesView view = bytes->bytes();
  co_return co_await send_to_targets(
      state_->session, state_->domain_id, state_->send_slots, state_->runtime, state_->peer_deaths, targets, data_id,
      nk::zenoh::Payload::shared(std::move(bytes), view), element_type, std::move(variable));
}

nk::async::Task<nk::Result<void>> NetworkShipImpl::shoot_bytes(std::vector<NetworkShipAddress> targets,
                                                               std::uint32_t data_id,
                                                               std::shared_ptr<const nk_archive::AlignedBuffer> data,
                                                               VariableType element_type, std::string variable) {
  const auto& s = *state_;
  return shoot_payload(s.session, s.domain_id, s.send_slots, s.runtime, s.peer_deaths, std::move(targets), data_id,
                       std::move(data), element_type, std::move(variable));
}

nk::async::Task<nk::Result<void>> NetworkShipImpl::shoot_bytes(
    client::SharedClient client, std::shared_ptr<SendSlotMap> send_slots, std::shared_ptr<nk::async::Runtime> runtime,
    std::vector<NetworkShipAddress> targets, std::uint32_t data_id,
    std::shared_ptr<const nk_archive::AlignedBuffer> data, VariableType element_type, std::string variable,
    std::shared_ptr<PeerDeaths> deaths) {
  std::shared_ptr<nk::zenoh::Session> session;
  std::uint16_t domain_id = 0;
  if (!targets.empty()) {
    auto guard = co_await client->lock();
    session = guard->session();
    domain_id = guard->domain_id();
  }
  co_return co_await shoot_payload(std::move(session), domain_id, std::move(send_slots), std::move(runtime),
                                   std::move(deaths), std::move(targets), data_id, std::move(data), element_type,
                                   std::move(variable));
}

namespace {
// Validation alone would let some mismatches through (F32 read as I32, anything as U8) and hand
// reinterpreted numbers back as success.
template <class T>
nk::Result<void> check_element_type(const client::ReceivedSample& sample) {
  if (sample.element_type == variable_type_of<T>) return nk::ok();
  return nk::err("Could not validate archived message: sample of '{}' was sent as {} but {} was asked for",
                 sample.variable, type_name(sample.element_type), type_name(variable_type_of<T>));
}
}  // namespace

template <class T>
nk::async::Task<nk::Result<std::vector<ArchivedMessage<net::NetArray<T>>>>> NetworkShipImpl::catch_archived(
    std::uint32_t data_id) {
  auto taken = co_await take_samples(state_->client, state_->shutdown, data_id, "Catch");
  if (!taken) co_return std::move(taken).error();
  auto& samples = *taken;
  std::vector<ArchivedMessage<net::NetArray<T>>> out;
  out.reserve(samples.size());
  for (auto& sample : samples) {
    // Validated as a NetArray of its element type when it was stored; with that type being T,
    // the bytes need no second look.
    if (auto r = check_element_type<T>(sample); !r) co_return std::move(r).error();
    out.push_back(ArchivedMessage<net::NetArray<T>>::from_validated(std::move(sample.bytes).into_aligned()));
  }
  co_return out;
}

template <class T>
nk::async::Task<nk::Result<std::vector<CaughtArray<T>>>> NetworkShipImpl::catch_arrays(
    std::uint32_t data_id, std::optional<std::string> source) {
  std::optional<CatchSource> watched;
  if (source && state_->peer_deaths) watched = CatchSource{*source, state_->peer_deaths->token_for(*source)};
  auto taken = co_await take_samples(state_->client, state_->shutdown, data_id, "Catch", std::move(watched));
  if (!taken) co_return std::move(taken).error();
  auto& samples = *taken;
  std::vector<CaughtArray<T>> out;
  out.reserve(samples.size());
  for (auto& sample : samples) {
    // Validated when it was stored: its shape was recorded then.
    if (auto r = check_element_type<T>(sample); !r) co_return std::move(r).error();
    out.push_back(CaughtArray<T>{std::move(sample.bytes), sample.shape});
  }
  co_return out;
}

template <class T>
nk::async::Task<nk::Result<std::vector<net::NetArray<T>>>> NetworkShipImpl::catch_(std::uint32_t data_id) {
  auto caught = co_await catch_arrays<T>(data_id);
  if (!caught) co_return std::move(caught).error();
  std::vector<net::NetArray<T>> out;
  out.reserve(caught->size());
  for (auto& array : *caught) {
    out.push_back(array.decode());
    array = {};  // its bytes go as soon as the copy is made
  }
  co_return out;
}

nk::async::Task<nk::Result<std::vector<DynSample>>> NetworkShipImpl::catch_dyn(std::uint32_t data_id) {
  auto taken = co_await take_samples(state_->client, state_->shutdown, data_id, "Catch_dyn");
  if (!taken) co_return std::move(taken).error();
  auto& samples = *taken;
  std::vector<DynSample> out;
  out.reserve(samples.size());
  for (auto& sample : samples) {
    nk::Result<std::string> text = nk::err("Received Variable without dynamic type info, could not decode.");
    switch (sample.element_type) {
      case VariableType::U8:
        text = dyn_text<std::uint8_t>(sample.bytes, sample.shape);
        break;
      case VariableType::I32:
        text = dyn_text<std::int32_t>(sample.bytes, sample.shape);
        break;
      case VariableType::F32:
        text = dyn_text<float>(sample.bytes, sample.shape);
        break;
      case VariableType::F64:
        text = dyn_text<double>(sample.bytes, sample.shape);
        break;
      case VariableType::Untyped:
        break;
    }
    if (!text) co_return std::move(text).error();
    out.push_back(DynSample{std::move(*text), sample.element_type, std::move(sample.variable)});
  }
  co_return out;
}

std::optional<std::vector<nk_archive::AlignedBuffer>> NetworkShipImpl::take_variable(ReceivedMap& map,
                                                                                     std::uint32_t data_id,
                                                                                     std::string_view variable) {
  auto it = map.find(data_id);
  if (it == map.end()) return std::nullopt;
  std::vector<nk_archive::AlignedBuffer> taken;
  std::vector<client::ReceivedSample> kept;
  for (auto& sample : it->second) {
    if (sample.variable == variable) {
      taken.push_back(std::move(sample.bytes).into_aligned());
    } else {
      kept.push_back(std::move(sample));
    }
  }
  if (kept.empty()) {
    map.erase(it);
  } else {
    it->second = std::move(kept);
  }
  if (taken.empty()) return std::nullopt;
  return taken;
}

std::optional<std::vector<nk_archive::AlignedBuffer>> NetworkShipImpl::take_for_variable(ReceivedMap& map,
                                                                                         std::uint32_t data_id,
                                                                                         std::string_view variable,
                                                                                         bool newest_only) {
  auto taken = take_variable(map, data_id, variable);
  if (!taken) {
    for (const auto& [id, samples] : map) {
      const bool holds = std::any_of(samples.begin(), samples.end(),
                                     [&](const client::ReceivedSample& s) { return s.variable == variable; });
      if (!holds) continue;
      NK_DEBUG(kTarget, "No '{}' under route id {}, taking stale id {} instead", variable, data_id, id);
      taken = take_variable(map, id, variable);
      break;
    }
    if (!taken) return std::nullopt;
  }
  if (newest_only && taken->size() >= 2) {
    NK_DEBUG(kTarget, "Dropping {} stale '{}' sample(s) in favour of the newest", taken->size() - 1, variable);
    taken->erase(taken->begin(), taken->end() - 1);
  }
  return taken;
}

#define NK_SEA_CANNON_FOR(T)                                                                                      \
  template nk::async::Task<nk::Result<void>> NetworkShipImpl::shoot<T>(                                           \
      const std::vector<NetworkShipAddress>&, std::uint32_t, const net::NetArray<T>&, VariableType, std::string); \
  template nk::async::Task<nk::Result<void>> NetworkShipImpl::shoot<T>(                                           \
      const std::vector<NetworkShipAddress>&, std::uint32_t, net::NetArrayRef<T>, VariableType, std::string);     \
  template std::optional<NetworkShipImpl::PreparedShot> NetworkShipImpl::prepare_shot<T>(net::NetArrayRef<T>);    \
  template nk::async::Task<nk::Result<std::vector<net::NetArray<T>>>> NetworkShipImpl::catch_<T>(std::uint32_t);  \
  template nk::async::Task<nk::Result<std::vector<ArchivedMessage<net::NetArray<T>>>>>                            \
  NetworkShipImpl::catch_archived<T>(std::uint32_t);                                                              \
  template nk::async::Task<nk::Result<std::vector<CaughtArray<T>>>> NetworkShipImpl::catch_arrays<T>(             \
      std::uint32_t, std::optional<std::string>);
NK_SEA_CANNON_FOR(double)
NK_SEA_CANNON_FOR(float)
NK_SEA_CANNON_FOR(std::int32_t)
NK_SEA_CANNON_FOR(std::uint8_t)
#undef NK_SEA_CANNON_FOR

}  // namespace nk_sea::ship
