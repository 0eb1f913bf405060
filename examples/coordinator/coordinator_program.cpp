#include "coordinator_program.hpp"

#include "wind_file.hpp"

#include <nk_async/nk_async.hpp>
#include <nk_log/log.hpp>
#include <nk_sea/coordinator/coordinator.hpp>
#include <nk_sea/net/align.hpp>
#include <nk_sea/net/keys.hpp>
#include <nk_sea/net/packet.hpp>
#include <nk_sea/net/padding.hpp>
#include <nk_sea/network.hpp>
#include <nk_sea/strategies.hpp>
#include <nk_zenoh/zenoh.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

namespace nk_examples::coordinator {

namespace {

constexpr const char* kTarget = "coordinator";

using namespace std::chrono_literals;
using nk::async::Task;
using Clock = std::chrono::steady_clock;
using nk_sea::coordinator::ClientInfo;
using nk_sea::coordinator::CoordinatorImpl;
using nk_sea::net::Packet;
using nk_sea::net::PacketKind;

// Packets of one ship that its subscriber's callback handed to the serving task and that the task
// has not finished with. The callback answers a routing question itself only while there are none,
// so a ship's packets are still handled in the order they came.
struct ShipFeed {
  nk::async::InlineOrQueue gate;  // one callback at a time decides; the task takes its packets off
};

// What the messaging layer's callbacks hand to the serving task.
struct Inbound {
  enum class Kind { Join, FromShip } kind;
  std::string ship;  // empty for joins
  nk::zenoh::Payload payload;
  std::shared_ptr<ShipFeed> feed;  // FromShip: the count to take this packet off
};

// When a ship's last heartbeat came (steady clock, nanoseconds; 0: none yet). Written by the
// messaging layer's callback, read by the ship's keep-alive task.
using LastHeartbeat = std::shared_ptr<std::atomic<std::int64_t>>;

// One registered ship's messaging-layer side.
struct ShipLinks {
  nk::zenoh::Subscriber from_ship;
  nk::zenoh::Subscriber heartbeat;
  nk::async::JoinHandle<void> drain;
  nk::async::JoinHandle<void> alive;
  LastHeartbeat last_heartbeat;
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// CoordinatorAlive well within the ship's limit, neither a busy loop for a tiny limit nor rare
// for a huge one.
std::chrono::milliseconds alive_period(std::uint64_t disconnect_timeout_ms) {
  return std::clamp(std::chrono::milliseconds(disconnect_timeout_ms / 4), std::chrono::milliseconds(5),
                    std::chrono::milliseconds(1000));
}

// The endpoint goes into a quoted JSON5 text: refuse what could end that string.
nk::Result<void> check_endpoint(std::string_view endpoint) {
  if (endpoint.empty()) return nk::Error("the listen endpoint is empty");
  for (unsigned char c : endpoint) {
    if (c == '"' || c == '\\' || c <= 0x20 || c == 0x7f) {
      return nk::err("the listen endpoint '{}' contains a quote, a backslash, a blank or a control character",
                     endpoint);
    }
  }
  return nk::ok();
}

nk::Result<nk::zenoh::Session> open_session(const Options& o) {
  if (o.listen.empty()) {
    nk_sea::network::set_local_only(o.local_only);
    nk_sea::network::set_unicast_only(o.unicast_only);
    constexpr bool kCoordinatorRole = true;
    return nk_sea::network::open_zenoh_session(kCoordinatorRole);
  }
  NK_TRY_VOID(check_endpoint(o.listen));
  // Gossip on: the router does not carry data between the peers connected to it, which must find
  // and connect to each other through the locators gossip hands them.
  NK_TRY(
      auto config,
      nk::zenoh::Config::from_json5(fmt::format(
          R"({{mode:"router",scouting:{{multicast:{{enabled:false}},gossip:{{enabled:true}}}},listen:{{endpoints:["{}"]}}}})",
          o.listen)));
  NK_TRY_VOID(nk_sea::network::disable_shm_in_config(config));
  NK_TRY_VOID(nk_sea::network::disable_implicit_shm_transport(config));
  auto session = nk::zenoh::Session::open(std::move(config));
  if (!session) return nk::err("Failed to open Zenoh session: {}", session.error());
  return session;
}

}  // namespace

struct Program::State {
  Options options;
  StatusSink sink;
  std::mutex sink_mutex;
  std::uint16_t domain = 0;
  RulesFile rules;
  std::shared_ptr<nk::async::Runtime> rt;
  std::shared_ptr<nk::async::Runtime> alive_rt;  // the keep-alives alone
  nk::zenoh::Session session;
  CoordinatorImpl coord = CoordinatorImpl::create();
  std::atomic<bool> silent{false};

  nk::async::UnboundedSender<Inbound> inbound;
  nk::zenoh::Subscriber joins;
  nk::async::JoinHandle<void> serving;
  // Short tasks (answers, wind, routes), kept so that stop can end them before the runtime goes.
  std::mutex tasks_mutex;
  std::vector<nk::async::JoinHandle<void>> tasks;
  // Per ship, the end of the latest wind command's task: each waits for the one before, so the
  // batches of commands given one after the other reach the ship in that order.
  std::mutex wind_order_mutex;
  std::map<std::string, nk::async::OneshotReceiver<>, std::less<>> wind_order;

  // Touched only by the serving task (and by stop, once that task has ended).
  std::map<std::string, ShipLinks, std::less<>> ships;
  std::set<std::string, std::less<>> ready_group;
  bool group_ready = false;
  std::int64_t next_ship_id = 1;

  template <typename F>
  void spawn(F f) {
    auto handle = rt->spawn(std::move(f));
    std::lock_guard lock(tasks_mutex);
    std::erase_if(tasks, [](const auto& h) { return h.is_finished(); });
    tasks.push_back(std::move(handle));
  }

  template <typename... Args>
  void status(fmt::format_string<Args...> f, Args&&... args) {
    const std::string line = fmt::format(f, std::forward<Args>(args)...);
    std::lock_guard lock(sink_mutex);
    if (sink) sink(line);
  }

  // Queues a packet for a registered ship without waiting; false when its queue is full or closed.
  bool queue(const ClientInfo& info, Packet packet) {
    auto tx = info.packets;
    return tx.try_send(std::move(packet)) == nk::async::TrySend::sent;
  }

  Task<void> serve(nk::async::UnboundedReceiver<Inbound> rx);
  Task<void> on_join(nk::zenoh::Payload payload);
  Task<void> on_ship_packet(const std::string& ship, nk::zenoh::Payload payload);
  void welcome(const std::string& name, const ClientInfo& info);
  // Acks the ship once every ship of the ready group has registered (all of them, the first time).
  Task<void> release_if_ready(const std::string& name, const ClientInfo& info);
  Task<void> answer(std::string ship, std::string variable);
  // A routing question from `ship` answered at once, when the registry can be read without waiting
  // and the ship is registered (from the subscriber's callback); false leaves it to the task.
  bool answer_in_place(const std::string& ship, const nk::zenoh::Payload& payload);
  struct Answer {
    ClientInfo info;
    nk_net::ActionPlan plan;
    bool locked = false;
    nk::Result<Packet> packet;  // the RatAction, or why the plan cannot be converted
  };
  // The answer for a ship registered in `map` (held read-locked by the caller), or nullopt.
  std::optional<Answer> answer_for(const nk_sea::coordinator::ClientMap& map, const std::string& ship,
                                   const std::string& variable);
  // Queues an answer (put at once when the ship's queue is empty) and writes its status line.
  void send_answer(const std::string& ship, const std::string& variable, Answer a);
  // The status line of an answer; a failed one also goes to the ship as a RegistrationError.
  Task<void> report_answer(std::string ship, std::string variable, nk_net::ActionPlan plan, bool locked,
                           nk::Result<void> sent);
};

namespace {

// Puts one packet onto a ship's key; run by the drain, or by a sender when nothing is queued.
void put_packet(Program::State* s, const std::string& ship, nk::zenoh::Publisher& publisher, const Packet& packet) {
  if (s->silent.load()) return;                 // silence drops, so that ships see the link die
  if (auto kept = kept_wind_archive(packet)) {  // a kept wind file's batch: its bytes are the archive
    const nk::zenoh::BytesView view = kept->bytes();
    if (auto r = publisher.put(nk::zenoh::Payload::shared(std::move(kept), view)); !r) {
      NK_WARN(kTarget, "Cannot send to {}: {}", ship, r.error());
    }
    return;
  }
  auto bytes = nk_sea::net::encode_packet(packet);
  if (!bytes) {
    NK_ERROR(kTarget, "Cannot archive a packet for {}: {}", ship, bytes.error());
    return;
  }
  // The layer takes the archive over without copying it.
  auto archive = std::make_shared<nk_archive::AlignedBuffer>(std::move(bytes).value());
  const nk::zenoh::BytesView view = archive->bytes();
  if (auto r = publisher.put(nk::zenoh::Payload::shared(std::move(archive), view)); !r) {
    NK_WARN(kTarget, "Cannot send to {}: {}", ship, r.error());
  }
}

Task<void> drain(nk_sea::coordinator::PacketDrain packets) {
  while (auto packet = co_await packets.recv()) packets.deliver(*packet);
}

// Sends CoordinatorAlive every period (unless silent) and watches the ship's heartbeats: "heartbeat
// SHIP" when they start or come back, "quiet SHIP" when none came for twice the ship's limit.
// It runs on a runtime of its own: puts towards ships whose links are backed up (a wind batch they
// do not read, ships starved of CPU in a start-up storm) block the threads of the main runtime,
// and the other ships' keep-alives must not wait for them there. Its own put never waits for a
// put in progress: the packet is queued behind it instead.
Task<void> keep_alive(Program::State* s, std::string ship, nk_sea::coordinator::PacketQueue packets,
                      LastHeartbeat last_heartbeat, std::uint64_t disconnect_timeout_ms) {
  const auto period = alive_period(disconnect_timeout_ms);
  const std::int64_t quiet_after_ns = std::max<std::int64_t>(
      std::chrono::nanoseconds(50ms).count(),
      static_cast<std::int64_t>(std::min<std::uint64_t>(disconnect_timeout_ms, 1u << 30)) * 2'000'000);
  bool beating = false;
  for (;;) {
    co_await nk::async::sleep(period);
    const std::int64_t last = last_heartbeat->load();
    if (last != 0) {
      const bool recent = now_ns() - last <= quiet_after_ns;
      if (recent && !beating) s->status("heartbeat {}", ship);
      if (!recent && beating) s->status("quiet {}", ship);
      beating = recent;
    }
    if (s->silent.load()) continue;
    // A full queue is traffic enough for the ship's watch.
    if (packets.try_send(Packet::of(PacketKind::CoordinatorAlive{})) == nk::async::TrySend::closed) co_return;
  }
}

}  // namespace

Task<void> Program::State::serve(nk::async::UnboundedReceiver<Inbound> rx) {
  while (auto in = co_await rx.recv()) {
    switch (in->kind) {
      case Inbound::Kind::Join:
        co_await on_join(std::move(in->payload));
        break;
      case Inbound::Kind::FromShip:
        co_await on_ship_packet(in->ship, std::move(in->payload));
        in->feed->gate.uncount();
        break;
    }
  }
}

void Program::State::welcome(const std::string& name, const ClientInfo& info) {
  queue(info, Packet::of(PacketKind::Welcome{.address = info.address, .wait_for_ready = ready_group.contains(name)}));
}

Task<void> Program::State::release_if_ready(const std::string& name, const ClientInfo& info) {
  if (!ready_group.contains(name)) co_return;
  if (group_ready) {
    queue(info, Packet::of(PacketKind::Ack{}));
    co_return;
  }
  for (const std::string& member : ready_group) {
    if (!ships.contains(member)) co_return;
  }
  group_ready = true;
  for (const std::string& member : ready_group) {
    if (auto m = co_await coord.find_client(member)) queue(*m, Packet::of(PacketKind::Ack{}));
  }
  status("group-ready");
}

Task<void> Program::State::on_join(nk::zenoh::Payload payload) {
  auto packet = nk_sea::net::decode_packet(nk_sea::net::align_bytes(payload.view()).bytes());
  if (!packet) {
    NK_WARN(kTarget, "Ignoring a join that is not a packet: {}", packet.error());
    co_return;
  }
  const auto* join = packet->kind.get_if<PacketKind::JoinRequest>();
  if (join == nullptr) co_return;
  const std::string name = nk_sea::net::Sea::reverse_padding(join->kind.name);
  // The name comes from outside and goes into key expressions.
  auto chunk = nk_sea::net::KeyChunk::from_ship_name(name);
  if (!chunk) {
    NK_WARN(kTarget, "Refusing ship {}: {}", nk_sea::quoted(name), chunk.error());
    status("refused {} {}", nk_sea::quoted(name), chunk.error());
    co_return;
  }

  if (auto known = ships.find(name); known != ships.end()) {
    // The ship did not see our welcome in time, or it started again, perhaps with other settings:
    // the new join's settings hold from now on, then it is answered again.
    if (auto info = co_await coord.find_client(name)) {
      ClientInfo updated = *info;
      updated.address.kind = nk_sea::ShipKind{join->kind.variant, name};
      updated.address.node_mode = join->qos;
      updated.domain_id = join->domain_id;
      updated.disconnect_timeout_ms = join->disconnect_timeout_ms;
      updated.rm_rules_on_disconnect = join->rm_rules_on_disconnect;
      if (updated.disconnect_timeout_ms != info->disconnect_timeout_ms) {
        ShipLinks& links = known->second;
        links.alive.abort();
        links.alive = alive_rt->spawn(
            keep_alive(this, name, updated.packets, links.last_heartbeat, updated.disconnect_timeout_ms));
      }
      welcome(name, updated);
      if (updated.address != info->address || updated.domain_id != info->domain_id ||
          updated.disconnect_timeout_ms != info->disconnect_timeout_ms ||
          updated.rm_rules_on_disconnect != info->rm_rules_on_disconnect) {
        co_await coord.register_client(name, updated);
      }
      co_await release_if_ready(name, updated);
    }
    status("rejoined {}", name);
    co_return;
  }

  nk_sea::NetworkShipAddress address{.ip = {},
                                     .port = 0,
                                     .ship = next_ship_id++,
                                     .kind = nk_sea::ShipKind{join->kind.variant, name},
                                     .node_mode = join->qos};
  auto client = nk_sea::coordinator::make_client(std::move(address));
  client.info.domain_id = join->domain_id;
  client.info.disconnect_timeout_ms = join->disconnect_timeout_ms;
  client.info.rm_rules_on_disconnect = join->rm_rules_on_disconnect;

  const nk::zenoh::PublisherOptions to_ship{.reliability = nk::zenoh::Reliability::Reliable,
                                            .congestion_control = nk::zenoh::CongestionControl::Block,
                                            .priority = nk::zenoh::Priority::Data,
                                            .express = false};
  auto publisher = session.declare_publisher(nk_sea::net::coord_to_client_key(domain, *chunk), to_ship);
  auto tx = inbound;
  auto feed = std::make_shared<ShipFeed>();
  auto from_ship = session.declare_subscriber(
      nk_sea::net::client_to_coord_key(domain, *chunk), [this, tx, name, feed](nk::zenoh::Sample s) mutable {
        feed->gate.submit([&] { return answer_in_place(name, s.payload); },
                          [&] { return tx.send(Inbound{Inbound::Kind::FromShip, name, std::move(s.payload), feed}); });
      });
  auto last_heartbeat = std::make_shared<std::atomic<std::int64_t>>(0);
  auto heartbeat = session.declare_subscriber(nk_sea::net::client_heartbeat_key(domain, *chunk),
                                              [last_heartbeat](nk::zenoh::Sample) { last_heartbeat->store(now_ns()); });
  if (!publisher || !from_ship || !heartbeat) {
    const nk::Error& e = !publisher ? publisher.error() : !from_ship ? from_ship.error() : heartbeat.error();
    NK_WARN(kTarget, "Refusing ship {}: {}", nk_sea::quoted(name), e);
    status("refused {} {}", nk_sea::quoted(name), e);
    co_return;
  }

  ShipLinks links{.from_ship = std::move(from_ship).value(),
                  .heartbeat = std::move(heartbeat).value(),
                  .drain = {},
                  .alive = {},
                  .last_heartbeat = last_heartbeat};
  links.alive = alive_rt->spawn(
      keep_alive(this, name, client.info.packets, std::move(last_heartbeat), join->disconnect_timeout_ms));
  client.packets.set_put([this, name, publisher = std::make_shared<nk::zenoh::Publisher>(std::move(publisher).value())](
                             const Packet& packet) { put_packet(this, name, *publisher, packet); });
  links.drain = rt->spawn(drain(std::move(client.packets)));
  ships.emplace(name, std::move(links));

  // The welcome goes first into the ship's queue, ahead of anything the registration lets others send.
  const ClientInfo info = client.info;
  welcome(name, info);
  co_await coord.register_client(name, std::move(client.info));
  status("registered {} {} {}", name, join->kind.is_rat() ? "Rat" : "Wind", join->qos.reliability);
  co_await release_if_ready(name, info);
}

Task<void> Program::State::on_ship_packet(const std::string& ship, nk::zenoh::Payload payload) {
  auto packet = nk_sea::net::decode_packet(nk_sea::net::align_bytes(payload.view()).bytes());
  if (!packet) {
    NK_WARN(kTarget, "Ignoring bytes from {} that are not a packet: {}", ship, packet.error());
    co_return;
  }
  if (const auto* request = packet->kind.get_if<PacketKind::VariableTaskRequest>()) {
    co_await answer(ship, request->text);
  } else if (packet->kind.is<PacketKind::Ack>()) {
    status("ack {}", ship);
  } else if (const auto* dead = packet->kind.get_if<PacketKind::PeerDead>()) {
    status("peer-dead {} {}", ship, dead->text);
  } else {
    NK_DEBUG(kTarget, "Ignoring a packet of kind {} from {}", packet->kind.tag(), ship);
  }
  co_return;
}

std::optional<Program::State::Answer> Program::State::answer_for(const nk_sea::coordinator::ClientMap& map,
                                                                 const std::string& ship, const std::string& variable) {
  auto it = map.find(ship);
  if (it == map.end()) return std::nullopt;
  Answer a{.info = it->second,
           .plan = answer_plan(nk_sea::get_strategies(rules.rules, ship, variable)),
           .locked = rules.locked.contains({variable, ship}),
           .packet = nk::Error("")};
  auto action = coord.convert_action_in(map, a.plan, variable);
  if (action) {
    a.packet = Packet::of(
        PacketKind::RatAction{.variable = variable, .action = std::move(action).value(), .locked = a.locked});
  } else {
    a.packet = std::move(action).error();
  }
  return a;
}

void Program::State::send_answer(const std::string& ship, const std::string& variable, Answer a) {
  if (!a.packet) {
    // The ship gets the reason instead of waiting out its limit.
    queue(a.info, Packet::of(PacketKind::RegistrationError{.text = a.packet.error().message}));
    status("answered {} {} error {}", ship, variable, a.packet.error());
    return;
  }
  if (a.info.packets.try_send(a.packet.value()) == nk::async::TrySend::full) {
    // A full queue is waited for in a task of its own, so that nothing else waits meanwhile.
    spawn([packets = a.info.packets, packet = std::move(a.packet).value()]() -> Task<void> {
      (void)co_await packets.send(packet);
    });
  }
  status("answered {} {} {}{}", ship, variable, describe(a.plan), a.locked ? " locked" : "");
}

bool Program::State::answer_in_place(const std::string& ship, const nk::zenoh::Payload& payload) {
  auto packet = nk_sea::net::decode_packet(nk_sea::net::align_bytes(payload.view()).bytes());
  if (!packet) return false;  // the task logs it
  const auto* request = packet->kind.get_if<PacketKind::VariableTaskRequest>();
  if (request == nullptr) return false;
  std::optional<Answer> a;
  {
    auto map = coord.clients->try_read();
    if (!map) return false;  // a registration holds it: the task waits for it
    a = answer_for(**map, ship, request->text);
  }
  if (!a) return false;
  send_answer(ship, request->text, std::move(*a));
  return true;
}

Task<void> Program::State::answer(std::string ship, std::string variable) {
  // A registered ship, the usual asker, is answered from here: a task per question would add a
  // hop to every exchange. Only a ship that is not registered (any more) is waited for, in a task
  // of its own, so that the other ships' packets go on meanwhile.
  std::optional<Answer> a;
  {
    auto map = co_await coord.clients->read();
    a = answer_for(*map, ship, variable);
  }
  if (a) {
    send_answer(ship, variable, std::move(*a));
    co_return;
  }
  nk_net::ActionPlan plan = answer_plan(nk_sea::get_strategies(rules.rules, ship, variable));
  const bool locked = rules.locked.contains({variable, ship});
  spawn([this, ship = std::move(ship), variable = std::move(variable), plan = std::move(plan), locked]() -> Task<void> {
    constexpr bool kImmediate = false;
    auto sent = co_await coord.rat_action_send(ship, variable, plan, locked, kImmediate);
    co_await report_answer(ship, variable, plan, locked, sent);
  });
}

Task<void> Program::State::report_answer(std::string ship, std::string variable, nk_net::ActionPlan plan, bool locked,
                                         nk::Result<void> sent) {
  if (sent) {
    status("answered {} {} {}{}", ship, variable, describe(plan), locked ? " locked" : "");
    co_return;
  }
  // The ship gets the reason instead of waiting out its limit.
  if (auto info = co_await coord.find_client(ship)) {
    queue(*info, Packet::of(PacketKind::RegistrationError{.text = sent.error().message}));
  }
  status("answered {} {} error {}", ship, variable, sent.error());
}

nk::Result<Options> parse_args(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> nk::Result<std::string> {
      if (i + 1 >= args.size()) return nk::err("{} needs a value", a);
      return args[++i];
    };
    if (a == "--listen") {
      NK_TRY(o.listen, value());
    } else if (a == "--rules") {
      NK_TRY(o.rules_file, value());
    } else if (a == "--ready") {
      NK_TRY(std::string list, value());
      o.ready_group = split_list(list);
    } else if (a == "--local-only") {
      o.local_only = true;
    } else if (a == "--unicast-only") {
      o.unicast_only = true;
    } else {
      return nk::err(
          "unknown argument '{}'; usage: coordinator [--listen ENDPOINT] [--local-only] "
          "[--unicast-only] [--rules FILE] [--ready SHIP,SHIP...]",
          a);
    }
  }
  return o;
}

Program::Program(std::unique_ptr<State> state) : state_(std::move(state)) {}

Program::~Program() { stop(); }

nk::Result<std::unique_ptr<Program>> Program::start(Options options, StatusSink sink) {
  auto s = std::make_unique<State>();
  s->sink = std::move(sink);
  s->domain = nk_sea::net::get_domain_id();
  if (!options.rules_file.empty()) {
    NK_TRY(s->rules, read_rules_file(options.rules_file));
  }
  for (const QosOverride& o : s->rules.overrides) s->coord.route_qos->set(o.target, o.variable, o.qos);
  s->ready_group.insert(options.ready_group.begin(), options.ready_group.end());
  NK_TRY(s->rt, nk::async::Runtime::create(4));
  // As many threads as the main runtime: a keep-alive put that the layer holds up for one ship
  // leaves the others' going.
  NK_TRY(s->alive_rt, nk::async::Runtime::create(4));
  NK_TRY(s->session, open_session(options));
  s->options = std::move(options);

  auto [tx, rx] = nk::async::unbounded_channel<Inbound>();
  s->inbound = tx;
  auto joins = s->session.declare_subscriber(nk_sea::net::join_key(s->domain), [tx](nk::zenoh::Sample sample) mutable {
    (void)tx.send(Inbound{Inbound::Kind::Join, {}, std::move(sample.payload), nullptr});
  });
  if (!joins) return nk::err("Cannot listen for joins: {}", joins.error());
  s->joins = std::move(joins).value();
  s->serving = s->rt->spawn(s->serve(std::move(rx)));
  s->status("ready {} domain {}", s->options.listen.empty() ? std::string("default") : s->options.listen, s->domain);
  return std::unique_ptr<Program>(new Program(std::move(s)));
}

bool Program::command(std::string_view line) {
  if (!state_->rt) return false;  // stopped
  State& s = *state_;
  const auto w = split_words(line);
  if (w.empty()) return true;
  const std::string_view cmd = w[0];
  auto registered = [&](std::string_view ship) -> std::optional<ClientInfo> {
    auto info = s.rt->block_on(s.coord.find_client(std::string(ship)));
    if (!info.ok()) return std::nullopt;
    return *info;
  };

  if (cmd == "quit" && w.size() == 1) return false;
  if (cmd == "silent" && w.size() == 1) {
    s.silent = true;
    s.status("silent");
  } else if (cmd == "resume" && w.size() == 1) {
    s.silent = false;
    s.status("resumed");
  } else if ((cmd == "torpedo" || cmd == "ack") && w.size() == 2) {
    const std::string ship(w[1]);
    auto info = registered(ship);
    if (!info) {
      s.status("error unknown ship {}", ship);
    } else {
      const bool torpedo = cmd == "torpedo";
      const Packet packet = torpedo ? Packet::of(PacketKind::Torpedo{.ships = {ship}}) : Packet::of(PacketKind::Ack{});
      if (s.queue(*info, packet)) {
        s.status("{} {}", torpedo ? "torpedoed" : "acked", ship);
      } else {
        s.status("error the packet queue of {} is full or closed", ship);
      }
    }
  } else if (cmd == "wind" && w.size() == 3) {
    auto messages = read_wind_file_kept(std::string(w[2]));
    if (!messages) {
      s.status("error {}", messages.error());
      return true;
    }
    // Waits for the ship to register, so it runs on its own, behind the ship's earlier wind.
    const std::string ship(w[1]);
    auto [done, done_rx] = nk::async::oneshot();
    nk::async::OneshotReceiver<> before;
    {
      std::lock_guard lock(s.wind_order_mutex);
      before = std::exchange(s.wind_order[ship], std::move(done_rx));
    }
    s.spawn([st = &s, ship, messages = std::move(messages).value(), before = std::move(before),
             done = std::move(done)]() mutable -> Task<void> {
      (void)co_await before.recv();  // at once when there is no earlier one (an empty receiver)
      const std::size_t n = messages.size();
      auto r = co_await st->coord.blow_wind(ship, std::move(messages));  // large: handed over, not copied
      if (r) {
        st->status("wind {} {}", ship, n);
      } else {
        st->status("error {}", r.error());
      }
      (void)done.send();
    });
  } else if (cmd == "routes" && w.size() == 2) {
    s.spawn([st = &s, variable = std::string(w[1])]() -> Task<void> {
      (void)co_await st->coord.push_routes_for_var(variable, st->rules.rules);
      st->status("routes {}", variable);
    });
  } else {
    s.status("error unknown command: {}", line);
  }
  return true;
}

void Program::stop() {
  if (!state_ || !state_->rt) return;
  State& s = *state_;
  // Every task ends while the runtime still runs: a task still parked on a channel when the runtime
  // goes would be destroyed later, from whatever releases that channel.
  // No more input: the serving task sees its channel close and ends.
  s.joins = {};
  for (auto& [name, links] : s.ships) {
    links.from_ship = {};
    links.heartbeat = {};
  }
  s.inbound = {};
  (void)s.rt->block_on(s.serving.join());
  std::vector<nk::async::JoinHandle<void>> tasks;
  {
    std::lock_guard lock(s.tasks_mutex);
    tasks = std::move(s.tasks);
  }
  std::vector<nk::async::JoinHandle<void>> alives;
  for (auto& [name, links] : s.ships) {
    alives.push_back(std::move(links.alive));
    tasks.push_back(std::move(links.drain));
  }
  for (auto& t : alives) t.abort();
  for (auto& t : alives) (void)s.alive_rt->block_on(t.join());
  for (auto& t : tasks) t.abort();
  for (auto& t : tasks) (void)s.rt->block_on(t.join());
  s.alive_rt.reset();
  s.rt.reset();
  s.ships.clear();
  (void)s.session.close();
}

}  // namespace nk_examples::coordinator
