// nk::zenoh: C++ RAII wrapper over the project's Rust binding of the `zenoh` crate 1.10.2 (C interface
// in nk_zenoh/nk_zenoh.h; Rust in nk_zenoh/src).
//
// Rules (they hold for every callback given to this API):
// - callbacks run on Zenoh's own threads: copy what you need and return; never block, never close a
//   session from one;
// - one entity's callback (a subscriber's, a queryable's, a get's on_reply) may run on several of
//   Zenoh's threads at once: guard what it shares;
// - each callback body and each destruction of a callback object holds nk::MessagingCallbackScope
//   (nk_common/thread_role.hpp), so that nothing in it can block on the task runtime;
// - an exception escaping a callback is caught and dropped (reported as an ERROR record with target
//   "nk_zenoh" through the log forwarding, when installed); nothing crosses into Rust;
// - the callback objects given to a declaration or a query are destroyed exactly once, on every path
//   (also when the declaration is refused), on whatever thread Zenoh drops them;
// - every handle (Session, Publisher, Subscriber, Queryable, Query) is movable, not copyable, and may
//   be released from any thread; a moved-from handle is empty and its operations return an error.
// Every failure carries Zenoh's own error text; an operation refused because its session is closed
// carries nk::ErrorKind::Closed.
//
// Calls that can block their caller for a transfer (never make them on a task runtime's worker: hand
// them to a blocking pool, e.g. nk::async::spawn_blocking):
// - put (Session::put, Publisher::put), Query::reply and Session::get with a large payload: the call
//   serialises and queues the payload itself, and with CongestionControl::Block waits for room in the
//   link's queue (measured: 10-40 ms for 16 MiB on loopback); small payloads return at once;
// - Session::open (until the session is open), Session::close and the destruction of a Session or
//   of a declared entity (they wait for running callbacks), peers(), routers(),
//   has_matching_subscribers(), has_matching_queryables().
// Session::get is otherwise asynchronous: it returns once the query is sent, and its replies and
// completion come through its callbacks, so a caller can await them (e.g. a one-shot completed in
// on_done) without blocking.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nk_common/result.hpp"
#include "nk_log/log.hpp"
#include "nk_zenoh/detail/handle.hpp"

extern "C" {
struct nkz_config;
struct nkz_session;
struct nkz_publisher;
struct nkz_subscriber;
struct nkz_queryable;
struct nkz_query;
}

namespace nk::zenoh {

namespace detail {
// Release functions of the C handles (defined with the wrapper).
struct ConfigDrop {
  void operator()(nkz_config* p) const noexcept;
};
struct SessionDrop {
  void operator()(nkz_session* p) const noexcept;
};
struct PublisherDrop {
  void operator()(nkz_publisher* p) const noexcept;
};
struct SubscriberDrop {
  void operator()(nkz_subscriber* p) const noexcept;
};
struct QueryableDrop {
  void operator()(nkz_queryable* p) const noexcept;
};
struct QueryDrop {
  void operator()(nkz_query* p) const noexcept;
};
}  // namespace detail

// ---- Common types --------------------------------------------------------------------------------

using Bytes = std::vector<std::uint8_t>;
using BytesView = std::span<const std::uint8_t>;

// The bytes of a text, without terminator (for payloads built from strings).
inline BytesView as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(BytesView bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A payload: the layer's own bytes, received or to be sent. A copy of a Payload shares the bytes
// (nothing is copied); a received payload is held without a copy. Made from
// - a view (BytesView, a Bytes lvalue, a text through as_bytes): a copy of the bytes, since the layer
//   may keep a payload after the put (reply, get) that sent it has returned;
// - a Bytes rvalue: taken over without a copy (small ones are copied, which costs less);
// - Payload::shared(owner, view): bytes inside memory that `owner` keeps alive, without a copy.
// The memory behind a payload made without a copy is released (the vector destroyed, `owner`
// dropped) exactly once, when the layer and every Payload sharing it let go of it: possibly after
// the call that sent it returned, on one of the layer's threads.
// A Payload may be read from several threads at once.
class Payload {
 public:
  Payload() noexcept = default;  // empty
  Payload(BytesView bytes);      // copies, as a view is borrowed
  Payload(const Bytes& bytes) : Payload(BytesView(bytes)) {}
  Payload(Bytes&& bytes);  // takes the vector over
  // `bytes` lies inside memory kept alive by `owner`, which must not change while the payload lives.
  static Payload shared(std::shared_ptr<const void> owner, BytesView bytes);

  Payload(const Payload& other);
  Payload& operator=(const Payload& other);
  Payload(Payload&& other) noexcept;
  Payload& operator=(Payload&& other) noexcept;
  ~Payload();

  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  // Whether the layer holds the bytes in one piece (then view() copies nothing). A payload received
  // in fragments (larger than 65,535 B) is not.
  bool contiguous() const noexcept { return held_ && direct_; }
  // The bytes as one contiguous run, valid while this Payload lives: without a copy when
  // contiguous(), else a contiguous copy made once, on the first call.
  BytesView view() const;
  operator BytesView() const { return view(); }
  // A copy of the bytes (one copy, also of a fragmented payload).
  Bytes to_bytes() const;
  // Copies bytes [offset, offset + dst.size()) into `dst` straight from the layer's slices (one copy,
  // also of a fragmented payload); false when the range is not inside the payload.
  bool copy_to(std::size_t offset, std::span<std::uint8_t> dst) const;

  friend bool operator==(const Payload& a, BytesView b);

 private:
  void reset() noexcept;
  std::uint64_t storage_[4] = {};  // the layer's handle on the bytes (nkz_bytes), when held_
  bool held_ = false;
  bool direct_ = false;
  BytesView direct_view_;
  mutable std::atomic<Bytes*> joined_{nullptr};  // the contiguous copy of a fragmented payload
  friend struct PayloadAccess;
};

enum class Reliability : std::uint8_t { BestEffort = 0, Reliable = 1 };
// What a send does when the link's queue is full.
// - Drop: the message is dropped.
// - Block: the send waits until there is room (a large payload can then block its caller for the
//   whole transfer).
// - BlockFirst: like Block, except that Zenoh 1.10.2 drops a message of the same priority on a link
//   when the previous BlockFirst message's push is still running after 1 ms. Not for streams where
//   every message counts. Replies and the final response of a query inherit the query's setting:
//   a BlockFirst query can lose its final response and then ends only at its time-out.
enum class CongestionControl : std::uint8_t { Drop = 0, Block = 1, BlockFirst = 2 };
enum class Priority : std::uint8_t {
  RealTime = 1,
  InteractiveHigh,
  InteractiveLow,
  DataHigh,
  Data,
  DataLow,
  Background = 7
};

std::string_view to_string(Reliability r) noexcept;        // "BestEffort", "Reliable"
std::string_view to_string(CongestionControl c) noexcept;  // "Drop", "Block", "BlockFirst"
std::string_view to_string(Priority p) noexcept;           // "RealTime" ... "Background"

// ---- Configuration -------------------------------------------------------------------------------

class Config {
 public:
  // The layer's default configuration: peer mode, multicast scouting on.
  static Config default_config();
  // Parses a JSON5 configuration text; the error carries the parser's text.
  static nk::Result<Config> from_json5(std::string_view text);

  // Inserts a JSON5 value at a key path, e.g. ("transport/shared_memory/enabled", "false").
  nk::Result<void> insert_json5(std::string_view key, std::string_view json5_value);
  // Reads the value at a key path back as JSON text, e.g. get_json("mode") == "\"peer\"".
  nk::Result<std::string> get_json(std::string_view key) const;
  // The whole configuration as JSON text.
  nk::Result<std::string> to_json() const;

  Config(const Config& other);
  Config& operator=(const Config& other);
  Config(Config&& other) noexcept = default;
  Config& operator=(Config&& other) noexcept = default;

 private:
  explicit Config(nkz_config* handle) noexcept : handle_(handle) {}
  detail::Handle<nkz_config, detail::ConfigDrop> handle_;
  friend class Session;
};

// ---- Data ----------------------------------------------------------------------------------------

struct Sample {
  std::string key;
  Payload payload;
  Priority priority = Priority::Data;
  CongestionControl congestion_control = CongestionControl::Drop;
  Reliability reliability = Reliability::Reliable;
  bool is_delete = false;  // a delete rather than a put
  bool express = false;
};

enum class ReplyKind : std::uint8_t {
  Ok,       // an ordinary reply: key and payload
  Error,    // an error reply sent by a queryable: payload
  Timeout,  // the query ran out of time (locally or in a router); payload is Zenoh's text, "Timeout"
};

struct Reply {
  ReplyKind kind = ReplyKind::Ok;
  std::string key;  // empty unless kind == Ok
  Payload payload;
  bool ok() const noexcept { return kind == ReplyKind::Ok; }
};

// ---- Entities ------------------------------------------------------------------------------------

struct PublisherOptions {
  Reliability reliability = Reliability::Reliable;
  CongestionControl congestion_control = CongestionControl::Drop;
  Priority priority = Priority::Data;
  bool express = false;  // send at once, without batching
};

// Settings of a single put; Session::put without options uses the layer's defaults (these values).
struct PutOptions {
  CongestionControl congestion_control = CongestionControl::Drop;
  Priority priority = Priority::Data;
  Reliability reliability = Reliability::Reliable;
  bool express = false;
};

// How the replies of a query are combined before they reach the querier.
enum class Consolidation : std::uint8_t {
  Auto = 0,   // the layer's default: Latest unless the selector asks for a time range
  None,       // every reply as it arrives
  Monotonic,  // every reply as it arrives, except one not newer than an earlier reply on its key
  Latest,     // only the newest reply per key, all delivered when the query ends
};

struct GetOptions {
  std::optional<Payload> payload;  // nullopt: the query carries no payload; an empty one: an empty payload
  Priority priority = Priority::Data;
  CongestionControl congestion_control = CongestionControl::Block;  // the layer's default for queries
  // With Auto (Latest) ordinary replies are held back until every queryable has released the query;
  // None delivers each one at once.
  Consolidation consolidation = Consolidation::Auto;
  std::chrono::milliseconds timeout{0};  // 0: the session's default (config "queries_default_timeout_ms")
  // Set: the query carries the layer's source info, the session's own id and this number, so that
  // a queryable can tell a repeated query from a new one.
  std::optional<std::uint32_t> source_sn = std::nullopt;
};

// The layer's source info of a query: who sent it, and the number it gave the query.
struct QuerySource {
  std::array<std::uint8_t, 16> zid{};
  std::uint32_t eid = 0;
  std::uint32_t sn = 0;
  bool operator==(const QuerySource&) const = default;
};

struct QueryableOptions {
  bool complete = false;  // declare the queryable complete for its key expression
};

class Publisher {
 public:
  Publisher() = default;  // empty; a Publisher undeclares when destroyed

  // A payload kept by the caller is shared with the layer (no copy), as a copy of it would be.
  nk::Result<void> put(const Payload& payload) const;
  nk::Result<void> put(Payload&& payload) const;
  // Whether the session knows of a subscriber matching the publisher's key expression.
  nk::Result<bool> has_matching_subscribers() const;
  std::string key() const;
  bool valid() const noexcept { return static_cast<bool>(handle_); }
  void undeclare() noexcept;

 private:
  explicit Publisher(nkz_publisher* handle) noexcept : handle_(handle) {}
  detail::Handle<nkz_publisher, detail::PublisherDrop> handle_;
  friend class Session;
};

class Subscriber {
 public:
  Subscriber() = default;
  // Destruction undeclares. On return the callback is not running and has been destroyed, unless released from
  // inside a callback or a callback object's destruction of this layer: then both happen later.

  bool valid() const noexcept { return static_cast<bool>(handle_); }
  void undeclare() noexcept;

 private:
  explicit Subscriber(nkz_subscriber* handle) noexcept : handle_(handle) {}
  detail::Handle<nkz_subscriber, detail::SubscriberDrop> handle_;
  friend class Session;
};

// A query received by a queryable; owned. Releasing it (destruction, release(), or assignment over
// it), from any thread, sends the final response: after that the querier gets no more replies.
class Query {
 public:
  Query() = default;

  std::string key() const;
  std::string parameters() const;  // the selector's text after '?', empty when none
  // nullopt: the query carries no payload; an empty vector: it carries an empty one.
  std::optional<Bytes> payload() const;
  // The same without a copy; the view is valid while this Query holds its query.
  std::optional<BytesView> payload_view() const;
  // The same as a Payload sharing the query's bytes (no copy), which may outlive the Query.
  std::optional<Payload> shared_payload() const;
  Priority priority() const;
  CongestionControl congestion_control() const;
  // nullopt: the querier set no source info.
  std::optional<QuerySource> source() const;

  // An ordinary reply on `key` (which must intersect the query's key expression).
  nk::Result<void> reply(std::string_view key, Payload payload) const;
  // An ordinary reply on the query's own key expression.
  nk::Result<void> reply(Payload payload) const;
  nk::Result<void> reply_err(BytesView payload) const;

  // Sends the final response now (as destruction does).
  void release() noexcept;
  bool valid() const noexcept { return static_cast<bool>(handle_); }

 private:
  explicit Query(nkz_query* handle) noexcept : handle_(handle) {}
  detail::Handle<nkz_query, detail::QueryDrop> handle_;
  friend struct QueryAccess;
};

class Queryable {
 public:
  Queryable() = default;
  // Destruction undeclares, as a Subscriber's. Queries already handed out stay valid.

  bool valid() const noexcept { return static_cast<bool>(handle_); }
  void undeclare() noexcept;

 private:
  explicit Queryable(nkz_queryable* handle) noexcept : handle_(handle) {}
  detail::Handle<nkz_queryable, detail::QueryableDrop> handle_;
  friend class Session;
};

// ---- Session -------------------------------------------------------------------------------------

class Session {
 public:
  // Opens a session; blocks until it is open.
  static nk::Result<Session> open(Config config);

  Session() = default;  // empty; a Session closes when destroyed

  // Closes the session: undeclares every entity, ends every pending query (on_done runs), destroys
  // every callback the session holds and waits for running callbacks to return. The handle stays
  // valid; later operations fail with Zenoh's error. Closing twice is harmless. Do not close (or
  // destroy) a session from a callback, nor from the destruction of a callback object (a lambda
  // holding the session's last owner): there Zenoh would wait for itself, so the binding hands that
  // close to a thread of its own and returns before the session is closed.
  nk::Result<void> close();
  // Whether close() has run on this session (an empty one counts as closed).
  bool is_closed() const noexcept;
  bool valid() const noexcept { return static_cast<bool>(handle_); }

  // The configuration the session runs with, read back at a key path as JSON text.
  nk::Result<std::string> config_json(std::string_view key) const;
  std::string zid() const;                               // this session's Zenoh id (hex)
  nk::Result<std::vector<std::string>> peers() const;    // Zenoh ids of connected peers
  nk::Result<std::vector<std::string>> routers() const;  // Zenoh ids of connected routers

  // A put with the layer's default publication settings.
  nk::Result<void> put(std::string_view key, Payload payload) const;
  nk::Result<void> put(std::string_view key, Payload payload, const PutOptions& options) const;

  nk::Result<Publisher> declare_publisher(std::string_view key, const PublisherOptions& options = {}) const;
  nk::Result<Subscriber> declare_subscriber(std::string_view key, std::function<void(Sample)> on_sample) const;
  nk::Result<Queryable> declare_queryable(std::string_view key, std::function<void(Query)> on_query,
                                          const QueryableOptions& options = {}) const;

  // Issues a query on `key` (a key expression, optionally followed by '?' and parameters).
  // `on_reply` gets each reply in arrival order (at most one Timeout, after every other reply);
  // `on_done` runs exactly once, after the last reply, when the query is complete, and both functions
  // are then destroyed. When the query cannot be issued, on_done runs (and both are destroyed) before
  // the error is returned. Note that with the layer's default consolidation, ordinary replies arrive
  // when the queryable releases the query.
  nk::Result<void> get(std::string_view key, const GetOptions& options, std::function<void(Reply)> on_reply,
                       std::function<void()> on_done) const;

  // Whether the session knows of a queryable matching `key`.
  nk::Result<bool> has_matching_queryables(std::string_view key) const;

 private:
  explicit Session(nkz_session* handle) noexcept : handle_(handle) {}
  detail::Handle<nkz_session, detail::SessionDrop> handle_;
};

// ---- Diagnostics ---------------------------------------------------------------------------------

// Number of callback contexts (of declarations and queries) created by this wrapper and not yet
// released by the binding. Tests use it to check that every context is released exactly once.
std::int64_t live_callback_contexts() noexcept;

// ---- Log forwarding ----------------------------------------------------------------------------

// The process's one level type; the binding's C level codes are mapped to it at the boundary.
using LogLevel = nk::log::Level;
using LogEnabledFn = bool (*)(LogLevel, std::string_view target);
using LogFn = void (*)(LogLevel, std::string_view target, std::string_view message);

// Forwards Zenoh's own log records (tracing events and `log` records of its dependencies) into the
// process's logging facade (nk::log): each record the installed logger's filter wants is written
// through it with its level, Zenoh's own target and the message (the record's text followed by its
// other fields as " name=value"), so the logger's filter and quiet table apply to them. Installs the
// forwarding on the first call (Session::open makes that call when nothing is installed yet); each
// call hands the layer the filter's current most verbose level and asks the filter again for every
// callsite of the layer: call it after installing a logger while sessions are already open
// (nk_sea::init_logging does). An error when install_log_forwarding installed another sink.
nk::Result<void> forward_log_records();

// Forwards Zenoh's own log records to `log`, for each record whose level and target `enabled`
// accepts; `enabled` is never asked about a level above `most_verbose`. `enabled` is asked once per
// callsite of the layer (a level and a target), so a record it refuses costs nothing afterwards:
// call log_filter_changed() when its answers change. Nothing is printed by the binding itself,
// installed or not. Once per process: a second call is an error and leaves the first installation in
// place. Both functions are called from Zenoh's threads for the rest of the process; an exception
// thrown by either is swallowed. Besides Zenoh's own targets ("zenoh::...", "zenoh_transport::...",
// ...), the binding reports with target "nk_zenoh" (an exception escaping a callback) and
// "nk_zenoh::panic" (an internal fault caught at the boundary), both ERROR.
nk::Result<void> install_log_forwarding(LogEnabledFn enabled, LogFn log, LogLevel most_verbose = LogLevel::Trace);

// The installed filter changed: `most_verbose` is the most verbose level it now lets through for any
// target (nullopt: none), and it is asked again for every callsite.
void log_filter_changed(std::optional<LogLevel> most_verbose) noexcept;

// Test aid: emits one record inside the binding as Zenoh would, through `tracing` (target
// "nk_zenoh::selftest", message followed by " origin=\"selftest\"") or, with `via_log`, through the
// `log` crate (target "nk_zenoh::selftest_log", the message alone).
void emit_test_log(LogLevel level, std::string_view message, bool via_log = false) noexcept;

}  // namespace nk::zenoh
