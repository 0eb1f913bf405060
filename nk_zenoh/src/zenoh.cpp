// The C++ wrapper over the binding's C interface.
#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <utility>

#include "nk_zenoh/zenoh.hpp"

#include <nk_common/thread_role.hpp>

#include "detail.hpp"

namespace nk::zenoh {

using detail::as_sv;
using detail::as_u8;
using detail::take_error;
using detail::take_string;

// The raw() casts below reinterpret Payload's storage_ as an nkz_bytes, so the handle's size and
// alignment are pinned here to four 64-bit words; if the binding's layout changes, the build fails
// instead of memory being overwritten.
static_assert(sizeof(nkz_bytes) == sizeof(std::uint64_t[4]) && alignof(nkz_bytes) == alignof(std::uint64_t),
              "Payload stores an nkz_bytes");

// The layer's handle inside a Payload.
struct PayloadAccess {
  // Gives a pointer into storage_. Reading through it is meaningful only while held_ is set; the
  // binding functions that create a handle write through it into an empty Payload.
  static nkz_bytes* raw(Payload& p) noexcept { return reinterpret_cast<nkz_bytes*>(p.storage_); }
  static const nkz_bytes* raw(const Payload& p) noexcept { return reinterpret_cast<const nkz_bytes*>(p.storage_); }
  static bool held(const Payload& p) noexcept { return p.held_; }

  // Adopts a handle written by the binding.
  static void adopt(Payload& p) noexcept {
    // Called only after the binding has written a valid handle. When nkz_bytes_contiguous reports
    // one run of memory, that run is cached in direct_view_, so view(), to_bytes() and copy_to()
    // can read it without crossing into the binding again.
    p.held_ = true;
    nkz_view v{};
    p.direct_ = nkz_bytes_contiguous(raw(p), &v);
    p.direct_view_ = p.direct_ ? BytesView(v.data, v.len) : BytesView();
  }

  // A second handle on bytes lent by a callback, into the empty `p` (in place: no temporary to move,
  // since this runs once per received message).
  static void borrow_into(Payload& p, const nkz_bytes* b) {
    if (b != nullptr) {
      // On failure adopt() is never reached, so `p` stays empty. The thrown bad_alloc is caught by
      // the reply trampoline.
      if (nkz_bytes_clone(b, raw(p)) != NKZ_OK) throw std::bad_alloc();
      adopt(p);
    }
  }

  // The bytes a sample callback lends, taken over into the empty `p`: the sample is ours alone, so
  // its payload needs no second handle.
  static void take_into(Payload& p, nkz_bytes* b) {
    if (b != nullptr) {
      // A null payload leaves `p` empty; no handle is taken.
      if (nkz_bytes_take(b, raw(p)) != NKZ_OK) throw std::bad_alloc();
      adopt(p);
    }
  }

  // The handle, handed to a binding function that consumes it; `p` is left empty.
  static nkz_bytes release(Payload& p) {
    // Returns a handle that the caller must pass to a consuming binding function.
    nkz_bytes out{};
    if (p.held_) {
      out = *raw(p);
      // held_ is cleared before reset(), so reset() does not drop the handle just copied into
      // `out`. It still clears the cached view and any joined copy.
      p.held_ = false;
      p.reset();
    } else if (nkz_bytes_copy(nullptr, 0, &out, nullptr) != NKZ_OK) {
      throw std::bad_alloc();
    }
    return out;
  }
};

namespace {

// The number of callback contexts and payload owners currently alive. It is only counted, never
// used for synchronisation, so relaxed ordering is enough.
std::atomic<std::int64_t> g_live_contexts{0};

// A member of every context and owner struct. It counts up when the struct is allocated and down
// when a drop function deletes it, so the count covers the whole time the binding holds it. It is
// non-copyable so that increments and decrements always pair.
struct ContextCount {
  ContextCount() noexcept { g_live_contexts.fetch_add(1, std::memory_order_relaxed); }
  ~ContextCount() { g_live_contexts.fetch_sub(1, std::memory_order_relaxed); }
  ContextCount(const ContextCount&) = delete;
  ContextCount& operator=(const ContextCount&) = delete;
};

// For a call on a moved-from wrapper, e.g. "Session::put: empty handle (moved from)".
nk::Error empty_handle(std::string_view what) { return nk::Error(fmt::format("{}: empty handle (moved from)", what)); }

// Runs `f`, turning a C++ exception (allocation failure) into an error.
template <typename F>
auto no_throw(std::string_view what, F&& f) -> decltype(f()) {
  // The result type of `f` must be constructible from nk::Error. Only exceptions thrown inside `f`
  // are converted; the message is `what`, a colon, then the exception's text.
  try {
    return f();
  } catch (const std::exception& e) {
    return nk::Error(fmt::format("{}: {}", what, e.what()));
  } catch (...) {
    return nk::Error(fmt::format("{}: unknown exception", what));
  }
}

// Must be called from inside a catch block: the bare `throw` rethrows the exception being handled
// so that its type can be inspected.
void report_callback_exception(std::string_view what) noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    // fmt::format can itself throw while building the message; that throw is swallowed so that
    // nothing escapes into the binding.
    try {
      detail::internal_log(LogLevel::Error, fmt::format("exception escaped a {} callback: {}", what, e.what()));
    } catch (...) {
    }
  } catch (...) {
    detail::internal_log(LogLevel::Error, "exception escaped a callback");
  }
}

// ---- Hand-offs through the layer, told to ThreadSanitizer ----
//
// The layer's Rust side is not instrumented: a context handed to it on one thread reaches our
// trampolines on its threads through synchronisation ThreadSanitizer cannot see. These mark the
// real order: the hand-off before every call with the context, and every finished call before
// the context's release. Calls are not ordered with each other: the layer may run them at once.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NK_ZENOH_TSAN 1
#endif
#endif
#ifdef NK_ZENOH_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
// A second address, one byte past the context, serves as a separate synchronisation object. The
// ends of calls are tracked there, apart from the hand-off.
void* calls_done(void* ctx) { return static_cast<char*>(ctx) + 1; }
// The release on `ctx` pairs with the acquire in call_begins and release_begins, which orders the
// context's construction before every use of it.
void handed_to_layer(void* ctx) { __tsan_release(ctx); }
void call_begins(void* ctx) { __tsan_acquire(ctx); }
// Ends are released on calls_done rather than on `ctx`. No call acquires calls_done, so concurrent
// calls stay unordered with each other, while release_begins still sees every one of them finish.
void call_ends(void* ctx) { __tsan_release(calls_done(ctx)); }
void release_begins(void* ctx) {
  __tsan_acquire(ctx);
  __tsan_acquire(calls_done(ctx));
}
#else
// Without ThreadSanitizer the four markers do nothing and compile away.
void handed_to_layer(void*) {}
void call_begins(void*) {}
void call_ends(void*) {}
void release_begins(void*) {}
#endif

// A callback trampoline's bracket: call_begins on entry, call_ends on every way out.
class LayerCall {
 public:
  // Placed before the try in each trampoline, so call_ends runs on return, on a caught exception
  // and on every other exit.
  explicit LayerCall(void* ctx) : ctx_(ctx) { call_begins(ctx_); }
  ~LayerCall() { call_ends(ctx_); }
  LayerCall(const LayerCall&) = delete;
  LayerCall& operator=(const LayerCall&) = delete;

 private:
  void* ctx_;
};

// ---- Payload owners: memory lent to the layer until it calls the drop function ----

// Below this size a copy costs less than handing a vector over (an owner and its release).
constexpr std::size_t kTakeOverFrom = 4096;

// Keeps a moved-in vector alive while the binding reads `bytes.data()`. The buffer is freed only
// when the binding calls the drop function.
struct VectorOwner {
  Bytes bytes;
  ContextCount count;
};

// Holds one reference to memory the caller shares. The lent bytes stay valid until the binding's
// drop call deletes this holder and the reference with it.
struct SharedOwner {
  std::shared_ptr<const void> owner;
  ContextCount count;
};

// The release may run the owner's destructor on the layer's threads.
template <typename Owner>
void drop_owner(void* ctx) {
  nk::MessagingCallbackScope scope;
  // Placed before the delete, so ThreadSanitizer sees the hand-off and every finished call ordered
  // ahead of the owner's destructor.
  release_begins(ctx);
  delete static_cast<Owner*>(ctx);
}

// These C-linkage wrappers are the drop functions passed to nkz_bytes_from_owned; each deletes the
// matching owner type.
extern "C" void nk_zenoh_drop_vector_owner(void* ctx) { drop_owner<VectorOwner>(ctx); }
extern "C" void nk_zenoh_drop_shared_owner(void* ctx) { drop_owner<SharedOwner>(ctx); }

// ---- Callback contexts and their C trampolines ----

struct SampleContext {
  // The user's subscriber callback, run for every received sample on the binding's threads.
  std::function<void(Sample)> fn;
  ContextCount count;
};

// Builds an owned Sample from the borrowed nkz_sample and passes it to the user's callback. The
// priority, congestion and reliability codes are cast straight to the enums, so the binding's
// numbering must match theirs.
extern "C" void nk_zenoh_on_sample(void* ctx, const nkz_sample* s) {
  nk::MessagingCallbackScope scope;
  LayerCall call(ctx);
  try {
    // The Sample is built inside the try, so an allocation failure while copying the key or taking
    // the payload is reported rather than thrown across the C boundary into the binding.
    Sample sample;
    sample.key.assign(as_sv(s->key.data, s->key.len));
    PayloadAccess::take_into(sample.payload, s->payload);
    sample.priority = static_cast<Priority>(s->priority);
    sample.congestion_control = static_cast<CongestionControl>(s->congestion_control);
    sample.reliability = static_cast<Reliability>(s->reliability);
    // Kind 1 marks a delete; any other kind leaves is_delete false.
    sample.is_delete = s->kind == 1;
    sample.express = s->express;
    static_cast<SampleContext*>(ctx)->fn(std::move(sample));
  } catch (...) {
    report_callback_exception("subscriber");
  }
}

// Deletes the user's function and decrements the context count. The binding calls this once, when
// it lets go of the subscriber's context.
extern "C" void nk_zenoh_drop_sample_context(void* ctx) {
  nk::MessagingCallbackScope scope;
  release_begins(ctx);
  delete static_cast<SampleContext*>(ctx);
}

// The user's queryable callback, one per declared queryable.
struct QueryContext {
  std::function<void(Query)> fn;
  ContextCount count;
};

}  // namespace

// Lets the trampoline, which lives in an anonymous namespace, build a Query from a raw handle
// through Query's constructor.
struct QueryAccess {
  static Query make(nkz_query* q) noexcept { return Query(q); }
};

namespace {

// The Query is constructed outside the try because wrapping the handle cannot throw. If the
// callback throws, or returns without keeping the Query, the handle is released when `query` is
// destroyed at exit.
extern "C" void nk_zenoh_on_query(void* ctx, nkz_query* q) {
  nk::MessagingCallbackScope scope;
  LayerCall call(ctx);
  // Ownership of q is ours from here: the Query releases it on every path.
  Query query = QueryAccess::make(q);
  try {
    // The callback receives the Query by value, so it can keep it and reply after the trampoline
    // has returned.
    static_cast<QueryContext*>(ctx)->fn(std::move(query));
  } catch (...) {
    report_callback_exception("queryable");
  }
}

extern "C" void nk_zenoh_drop_query_context(void* ctx) {
  nk::MessagingCallbackScope scope;
  release_begins(ctx);
  delete static_cast<QueryContext*>(ctx);
}

// on_reply may be empty (it is checked before each call). on_done runs once, from the drop
// function, when the get completes.
struct GetContext {
  std::function<void(Reply)> on_reply;
  std::function<void()> on_done;
  ContextCount count;
};

// Every reply is delivered as a Reply. Any kind other than the OK or timeout codes is treated as
// an error.
extern "C" void nk_zenoh_on_reply(void* ctx, const nkz_reply* r) {
  nk::MessagingCallbackScope scope;
  LayerCall call(ctx);
  try {
    Reply reply;
    switch (r->kind) {
      case NKZ_REPLY_OK:
        reply.kind = ReplyKind::Ok;
        break;
      case NKZ_REPLY_TIMEOUT:
        reply.kind = ReplyKind::Timeout;
        break;
      default:
        reply.kind = ReplyKind::Error;
        break;
    }
    reply.key.assign(as_sv(r->key.data, r->key.len));
    // The reply's bytes are only lent (const), so a second handle is cloned rather than taken over
    // as in the sample trampoline.
    PayloadAccess::borrow_into(reply.payload, r->payload);
    auto* c = static_cast<GetContext*>(ctx);
    if (c->on_reply) c->on_reply(std::move(reply));
  } catch (...) {
    report_callback_exception("get reply");
  }
}

// The completion of a get: on_done, then both functions are destroyed.
extern "C" void nk_zenoh_drop_get_context(void* ctx) {
  nk::MessagingCallbackScope scope;
  release_begins(ctx);
  // The unique_ptr deletes the context, and decrements the count, even when on_done throws.
  std::unique_ptr<GetContext> c(static_cast<GetContext*>(ctx));
  try {
    if (c->on_done) c->on_done();
  } catch (...) {
    report_callback_exception("get completion");
  }
}

// Splits a comma-separated list and drops empty pieces. For "a,,b,": start 0 finds the comma at 1
// and keeps "a"; start 2 finds a comma at 2 and skips the empty piece; start 3 finds the comma at
// 4 and keeps "b"; start 5 ends the loop, giving {"a","b"}. An empty text gives an empty vector.
// It never fails.
nk::Result<std::vector<std::string>> split_ids(std::string text) {
  std::vector<std::string> ids;
  size_t start = 0;
  while (start < text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) ids.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return ids;
}

}  // namespace

// Counts SampleContext, QueryContext, GetContext, VectorOwner and SharedOwner objects not yet
// deleted; it falls back only when the binding calls their drop functions.
std::int64_t live_callback_contexts() noexcept { return g_live_contexts.load(std::memory_order_relaxed); }

// ---- Handles ----

namespace detail {
// The unique_ptr deleters for each handle type. std::unique_ptr never invokes them on a null
// pointer, so a moved-from wrapper makes no binding call.
void ConfigDrop::operator()(nkz_config* p) const noexcept { nkz_config_drop(p); }
void SessionDrop::operator()(nkz_session* p) const noexcept { nkz_session_drop(p); }
void PublisherDrop::operator()(nkz_publisher* p) const noexcept { nkz_publisher_drop(p); }
void SubscriberDrop::operator()(nkz_subscriber* p) const noexcept { nkz_subscriber_drop(p); }
void QueryableDrop::operator()(nkz_queryable* p) const noexcept { nkz_queryable_drop(p); }
void QueryDrop::operator()(nkz_query* p) const noexcept { nkz_query_drop(p); }
}  // namespace detail

// ---- Enum names ----

std::string_view to_string(Reliability r) noexcept { return r == Reliability::BestEffort ? "BestEffort" : "Reliable"; }

// A value outside the enumerators, for example one cast from an unexpected binding code, yields
// "?".
std::string_view to_string(CongestionControl c) noexcept {
  switch (c) {
    case CongestionControl::Drop:
      return "Drop";
    case CongestionControl::Block:
      return "Block";
    case CongestionControl::BlockFirst:
      return "BlockFirst";
  }
  return "?";
}

std::string_view to_string(Priority p) noexcept {
  switch (p) {
    case Priority::RealTime:
      return "RealTime";
    case Priority::InteractiveHigh:
      return "InteractiveHigh";
    case Priority::InteractiveLow:
      return "InteractiveLow";
    case Priority::DataHigh:
      return "DataHigh";
    case Priority::Data:
      return "Data";
    case Priority::DataLow:
      return "DataLow";
    case Priority::Background:
      return "Background";
  }
  return "?";
}

// ---- Payload ----

Payload::Payload(BytesView bytes) {
  // Copies the bytes into a new handle owned by the binding; the caller's memory can be reused as
  // soon as this returns.
  if (nkz_bytes_copy(bytes.data(), bytes.size(), PayloadAccess::raw(*this), nullptr) != NKZ_OK) {
    throw std::bad_alloc();
  }
  PayloadAccess::adopt(*this);
}

// Vectors shorter than kTakeOverFrom are copied and left untouched in the caller; for example 100
// bytes take the copying path. From 4096 bytes on, the vector is moved into a VectorOwner and lent
// to the binding without a copy.
Payload::Payload(Bytes&& bytes) {
  if (bytes.size() < kTakeOverFrom) {
    *this = Payload(BytesView(bytes));
    return;
  }
  // The vector is moved into the owner before the pointer is taken, so `b` refers to the buffer
  // the binding will keep alive.
  auto owner = std::unique_ptr<VectorOwner>(new VectorOwner{std::move(bytes), {}});
  const Bytes& b = owner->bytes;
  // From here the binding owns the owner: it calls the drop function exactly once.
  handed_to_layer(owner.get());
  if (nkz_bytes_from_owned(b.data(), b.size(), &nk_zenoh_drop_vector_owner, owner.release(), PayloadAccess::raw(*this),
                           nullptr) != NKZ_OK) {
    throw std::bad_alloc();
  }
  PayloadAccess::adopt(*this);
}

// Wraps caller memory without copying. `bytes` must lie in memory that `owner` keeps alive, since
// the binding reads it until it drops the holder.
Payload Payload::shared(std::shared_ptr<const void> owner, BytesView bytes) {
  Payload p;
  auto holder = std::unique_ptr<SharedOwner>(new SharedOwner{std::move(owner), {}});
  handed_to_layer(holder.get());
  if (nkz_bytes_from_owned(bytes.data(), bytes.size(), &nk_zenoh_drop_shared_owner, holder.release(),
                           PayloadAccess::raw(p), nullptr) != NKZ_OK) {
    throw std::bad_alloc();
  }
  PayloadAccess::adopt(p);
  return p;
}

// An empty source yields an empty copy. Otherwise the clone is a second handle on the same bytes,
// so the cached direct view stays valid and is copied. joined_ is not copied; this Payload builds
// its own joined copy when it first needs one.
Payload::Payload(const Payload& other) {
  if (!other.held_) return;
  if (nkz_bytes_clone(PayloadAccess::raw(other), PayloadAccess::raw(*this)) != NKZ_OK) throw std::bad_alloc();
  held_ = true;
  direct_ = other.direct_;
  direct_view_ = other.direct_view_;
}

Payload& Payload::operator=(const Payload& other) {
  // Copies first, then moves: a failed clone throws before *this is touched.
  if (this != &other) *this = Payload(other);
  return *this;
}

namespace {

// Moves and destruction own the Payload outright (no view() can run beside them), so they take the
// joined copy with a plain load and store: an atomic exchange there cost a locked instruction on
// every move of every message.
Bytes* take_joined(std::atomic<Bytes*>& joined) noexcept {
  // The acquire pairs with the acq_rel compare-exchange in view(), so a joined copy published
  // there is fully visible before it is moved or deleted.
  Bytes* j = joined.load(std::memory_order_acquire);
  joined.store(nullptr, std::memory_order_relaxed);
  return j;
}

}  // namespace

// Takes over the handle, the cached view and the joined copy. The source's held_ is cleared first.
Payload::Payload(Payload&& other) noexcept
    : held_(std::exchange(other.held_, false)),
      direct_(other.direct_),
      direct_view_(other.direct_view_),
      joined_(take_joined(other.joined_)) {
  // A bitwise copy moves the layer's handle; the source no longer holds it.
  std::memcpy(storage_, other.storage_, sizeof storage_);
  // The source's held_ is already false, so its reset() drops nothing; it only clears the source's
  // cached view.
  other.reset();
}

Payload& Payload::operator=(Payload&& other) noexcept {
  if (this != &other) {
    // Drops this Payload's own handle and joined copy before taking over the other's.
    reset();
    held_ = std::exchange(other.held_, false);
    direct_ = other.direct_;
    direct_view_ = other.direct_view_;
    joined_.store(take_joined(other.joined_), std::memory_order_relaxed);
    std::memcpy(storage_, other.storage_, sizeof storage_);
    other.reset();
  }
  return *this;
}

Payload::~Payload() { reset(); }

// Drops the handle only if one is held, then frees any joined copy. Afterwards the Payload is
// empty, and calling this again is harmless.
void Payload::reset() noexcept {
  if (held_) nkz_bytes_drop(PayloadAccess::raw(*this));
  held_ = false;
  direct_ = false;
  direct_view_ = {};
  delete take_joined(joined_);
}

// Asks the binding for the length each time, even when a contiguous view is cached; an empty
// Payload reports 0.
std::size_t Payload::size() const noexcept { return held_ ? nkz_bytes_len(PayloadAccess::raw(*this)) : 0; }

// Contiguous bytes are returned directly. Fragmented bytes are joined once into a heap vector
// cached in joined_, and later calls reuse it.
BytesView Payload::view() const {
  if (!held_) return {};
  if (direct_) return direct_view_;
  Bytes* joined = joined_.load(std::memory_order_acquire);
  if (joined == nullptr) {
    auto fresh = std::make_unique<Bytes>(to_bytes());
    // Two readers may race here: one copy wins, the other is dropped.
    if (joined_.compare_exchange_strong(joined, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
      joined = fresh.release();
    }
  }
  // `joined` points at whichever copy was published. It is not replaced until reset() or
  // destruction deletes it, so the view lasts until then.
  return {joined->data(), joined->size()};
}

// There are three cases: empty gives an empty vector, contiguous copies the cached view, and
// fragmented asks the binding to copy into a buffer of size().
Bytes Payload::to_bytes() const {
  if (!held_) return {};
  if (direct_) return Bytes(direct_view_.begin(), direct_view_.end());
  Bytes out(size());
  if (nkz_bytes_copy_to(PayloadAccess::raw(*this), out.data(), out.size()) != NKZ_OK) throw std::bad_alloc();
  return out;
}

bool Payload::copy_to(std::size_t offset, std::span<std::uint8_t> dst) const {
  // The order of the tests keeps `size() - offset` from wrapping around. With size 10, offset 8
  // and a destination of 3 bytes, 3 > 2 refuses the copy; offset 10 with an empty destination
  // passes and returns true.
  if (offset > size() || dst.size() > size() - offset) return false;
  if (dst.empty()) return true;
  if (direct_) {
    std::memcpy(dst.data(), direct_view_.data() + offset, dst.size());
    return true;
  }
  // Fragmented bytes are copied by the binding; false when it reports a failure.
  return nkz_bytes_copy_range(PayloadAccess::raw(*this), offset, dst.data(), dst.size()) == NKZ_OK;
}

// May build the joined copy through view(). The empty check keeps memcmp away from a possibly null
// data pointer.
bool operator==(const Payload& a, BytesView b) {
  BytesView v = a.view();
  return v.size() == b.size() && (v.empty() || std::memcmp(v.data(), b.data(), v.size()) == 0);
}

// ---- Config ----

Config Config::default_config() {
  // A null from the binding is reported as an allocation failure.
  nkz_config* h = nkz_config_default();
  if (h == nullptr) throw std::bad_alloc();
  return Config(h);
}

// On failure `h` is never wrapped, and the binding's error text becomes the Result's error.
nk::Result<Config> Config::from_json5(std::string_view text) {
  return no_throw("Config::from_json5", [&]() -> nk::Result<Config> {
    nkz_config* h = nullptr;
    nkz_string err{};
    std::int32_t rc = nkz_config_from_json5(as_u8(text), text.size(), &h, &err);
    if (rc != NKZ_OK) return take_error(rc, err);
    return Config(h);
  });
}

// Sets one configuration entry from JSON5 text; a refusal by the binding comes back as its error
// text.
nk::Result<void> Config::insert_json5(std::string_view key, std::string_view json5_value) {
  if (!handle_) return empty_handle("Config::insert_json5");
  return no_throw("Config::insert_json5", [&]() -> nk::Result<void> {
    nkz_string err{};
    std::int32_t rc =
        nkz_config_insert_json5(handle_.get(), as_u8(key), key.size(), as_u8(json5_value), json5_value.size(), &err);
    if (rc != NKZ_OK) return take_error(rc, err);
    return nk::ok();
  });
}

// Returns the value at `key` as JSON text owned by the returned string.
nk::Result<std::string> Config::get_json(std::string_view key) const {
  if (!handle_) return empty_handle("Config::get_json");
  return no_throw("Config::get_json", [&]() -> nk::Result<std::string> {
    nkz_string out{};
    nkz_string err{};
    std::int32_t rc = nkz_config_get_json(handle_.get(), as_u8(key), key.size(), &out, &err);
    if (rc != NKZ_OK) return take_error(rc, err);
    return take_string(out);
  });
}

nk::Result<std::string> Config::to_json() const {
  if (!handle_) return empty_handle("Config::to_json");
  return no_throw("Config::to_json", [&]() -> nk::Result<std::string> {
    nkz_string out{};
    nkz_string err{};
    std::int32_t rc = nkz_config_to_json(handle_.get(), &out, &err);
    if (rc != NKZ_OK) return take_error(rc, err);
    return take_string(out);
  });
}

// An empty source gives an empty Config. Otherwise a failed clone throws bad_alloc.
Config::Config(const Config& other) {
  if (other.handle_) {
    handle_ = decltype(handle_)(nkz_config_clone(other.handle_.get()));
    if (!handle_) throw std::bad_alloc();
  }
}

Config& Config::operator=(const Config& other) {
  // Copy-and-move: the clone is made before *this changes, so a throw leaves *this as it was.
  if (this != &other) {
    *this = Config(other);
  }
  return *this;
}

// ---- Publisher ----

void Publisher::undeclare() noexcept { handle_.reset(); }

namespace {

// Only the error path runs through no_throw, where take_error allocates the message text; a
// successful put converts no exceptions.
nk::Result<void> publisher_put_result(std::int32_t rc, nkz_string& err) {
  if (rc != NKZ_OK) return no_throw("Publisher::put", [&]() -> nk::Result<void> { return take_error(rc, err); });
  return nk::ok();
}

}  // namespace

// The caller's payload is always emptied, even on failure, since its handle was given to the
// binding.
nk::Result<void> Publisher::put(Payload&& payload) const {
  if (!handle_) return empty_handle("Publisher::put");
  nkz_bytes bytes = PayloadAccess::release(payload);
  nkz_string err{};
  return publisher_put_result(nkz_publisher_put_owned(handle_.get(), &bytes, &err), err);
}

// An empty payload is sent through the consuming overload, which hands over a zero-length handle.
nk::Result<void> Publisher::put(const Payload& payload) const {
  // The binding clones the handle itself: one crossing per put for a payload sent again and again.
  if (!PayloadAccess::held(payload)) return put(Payload());
  if (!handle_) return empty_handle("Publisher::put");
  nkz_string err{};
  return publisher_put_result(nkz_publisher_put_shared(handle_.get(), PayloadAccess::raw(payload), &err), err);
}

// Asks the binding whether any subscriber currently matches this publisher.
nk::Result<bool> Publisher::has_matching_subscribers() const {
  if (!handle_) return empty_handle("Publisher::has_matching_subscribers");
  return no_throw("Publisher::has_matching_subscribers", [&]() -> nk::Result<bool> {
    bool matching = false;
    nkz_string err{};
    std::int32_t rc = nkz_publisher_matching(handle_.get(), &matching, &err);
    if (rc != NKZ_OK) return take_error(rc, err);
    return matching;
  });
}

// Returns an empty string for an empty handle or a failed call; a null error slot means no error
// text is produced.
std::string Publisher::key() const {
  if (!handle_) return {};
  nkz_string out{};
  if (nkz_publisher_key(handle_.get(), &out, nullptr) != NKZ_OK) return {};
  return take_string(out);
}

// ---- Subscriber ----

void Subscriber::undeclare() noexcept { handle_.reset(); }

// ---- Queryable ----

void Queryable::undeclare() noexcept { handle_.reset(); }

// ---- Query ----

void Query::release() noexcept { handle_.reset(); }

// Copies the key, so the result outlives the Query.
std::string Query::key() const {
  if (!handle_) return {};
  nkz_view v{};
  if (nkz_query_key(handle_.get(), &v) != NKZ_OK) return {};
  return std::string(as_sv(v.data, v.len));
}

// Like key(), a copied string that is empty on an empty handle or a failure.
std::string Query::parameters() const {
  if (!handle_) return {};
  nkz_view v{};
  if (nkz_query_parameters(handle_.get(), &v) != NKZ_OK) return {};
  return std::string(as_sv(v.data, v.len));
}

// The binding returns 1 when the query carries a payload. A payload with a null data pointer is
// present but empty, which differs from nullopt.
std::optional<BytesView> Query::payload_view() const {
  if (!handle_) return std::nullopt;
  nkz_view v{};
  if (nkz_query_payload(handle_.get(), &v) != 1) return std::nullopt;
  if (v.data == nullptr) return BytesView{};
  return BytesView(v.data, v.len);
}

// A handle on the query's payload without copying it. adopt() runs only when the binding returns
// 1; otherwise `p` is destroyed empty.
std::optional<Payload> Query::shared_payload() const {
  if (!handle_) return std::nullopt;
  Payload p;
  if (nkz_query_payload_bytes(handle_.get(), PayloadAccess::raw(p)) != 1) return std::nullopt;
  PayloadAccess::adopt(p);
  return p;
}

// A copy of payload_view(), with the same nullopt meaning.
std::optional<Bytes> Query::payload() const {
  auto view = payload_view();
  if (!view) return std::nullopt;
  return Bytes(view->begin(), view->end());
}

// Data is the default when the handle is empty. The call's return code is ignored, so `p` keeps
// that default unless the binding writes it.
Priority Query::priority() const {
  std::uint8_t p = static_cast<std::uint8_t>(Priority::Data);
  std::uint8_t c = 0;
  if (static_cast<bool>(handle_)) (void)nkz_query_qos(handle_.get(), &p, &c);
  return static_cast<Priority>(p);
}

// Block is the default here, and the same ignored call fills `c`. Each accessor keeps only the
// half it needs.
CongestionControl Query::congestion_control() const {
  std::uint8_t p = 0;
  std::uint8_t c = static_cast<std::uint8_t>(CongestionControl::Block);
  if (static_cast<bool>(handle_)) (void)nkz_query_qos(handle_.get(), &p, &c);
  return static_cast<CongestionControl>(c);
}

// nullopt when the binding does not return 1, for example when the query carries no source.
std::optional<QuerySource> Query::source() const {
  if (!handle_) return std::nullopt;
  QuerySource out;
  if (nkz_query_source(handle_.get(), out.zid.data(), &out.eid, &out.sn) != 1) return std::nullopt;
  return out;
}

// The payload is taken by value and always released to the binding, whatever the outcome.
nk::Result<void> Query::reply(std::string_view key, Payload payload) const {
  if (!handle_) return empty_handle("Query::reply");
  nkz_bytes bytes = PayloadAccess::release(payload);
  nkz_string err{};
  std::int32_t rc = nkz_query_reply_owned(handle_.get(), as_u8(key), key.size(), &bytes, &err);
  if (rc != NKZ_OK) return no_throw("Query::reply", [&]() -> nk::Result<void> { return take_error(rc, err); });
  return nk::ok();
}

// Replies on the query's own key; the view is passed straight to the overload that sends it.
nk::Result<void> Query::reply(Payload payload) const {
  if (!handle_) return empty_handle("Query::reply");
  nkz_view key{};
  if (nkz_query_key(handle_.get(), &key) != NKZ_OK) return nk::Error("Query::reply: cannot read the query's key");
  return reply(as_sv(key.data, key.len), std::move(payload));
}

// Replies with an error whose bytes are `payload`.
nk::Result<void> Query::reply_err(BytesView payload) const {
  if (!handle_) return empty_handle("Query::reply_err");
  nkz_string err{};
  std::int32_t rc = nkz_query_reply_err(handle_.get(), payload.data(), payload.size(), &err);
  if (rc != NKZ_OK) return no_throw("Query::reply_err", [&]() -> nk::Result<void> { return take_error(rc, err); });
  return nk::ok();
}

// ---- Session ----

nk::Result<Session> Session::open(Config config) {
  // An empty Config is refused before log forwarding is installed. The forwarding is set up before
  // the session opens, unless a sink is already installed.
  if (!config.handle_) return empty_handle("Session::open");
  detail::forward_log_records_unless_installed();
  return no_throw("Session::open", [&]() -> nk::Result<Session> {
    nkz_session* h = nullptr;
    nkz_string err{};
    // The wrapper gives up the config handle here on every outcome, so the moved-in Config is left
    // empty.
    std::int32_t rc = nkz_session_open(config.handle_.release(), &h, &err);
    if (rc != NKZ_OK) return take_error(rc, err);
    return Session(h);
  });
}

// The Session still holds its handle after closing; the handle is dropped only when the wrapper is
// destroyed.
nk::Result<void> Session::close() {
  if (!handle_) return empty_handle("Session::close");
  nkz_string err{};
  std::int32_t rc = nkz_session_close(handle_.get(), &err);
  if (rc != NKZ_OK) return no_throw("Session::close", [&]() -> nk::Result<void> { return take_error(rc, err); });
  return nk::ok();
}

bool Session::is_closed() const noexcept { return nkz_session_is_closed(handle_.get()); }

// Reads a key of the session's live configuration as JSON text.
nk::Result<std::string> Session::config_json(std::string_view key) const {
  if (!handle_) return empty_handle("Session::config_json");
  return no_throw("Session::config_json", [&]() -> nk::Result<std::string> {
    nkz_string out{};
    nkz_string err{};
    std::int32_t rc = nkz_session_config_get_json(handle_.get(), as_u8(key), key.size(), &out, &err);
    if (rc != NKZ_OK) return take_error(rc, err);
    return take_string(out);
  });
}

// Returns an empty string for an empty handle or a failed call.
std::string Session::zid() const {
  if (!handle_) return {};
  nkz_string out{};
  if (nkz_session_zid(handle_.get(), &out, nullptr) != NKZ_OK) return {};
  return take_string(out);
}

// `false` asks for peers and `true` asks for routers. Both come back as one comma-separated
// string, split by split_ids.
nk::Result<std::vector<std::string>> Session::peers() const {
  if (!handle_) return empty_handle("Session::peers");
  return no_throw("Session::peers", [&]() -> nk::Result<std::vector<std::string>> {
    nkz_string out{};
    nkz_string err{};
    std::int32_t rc = nkz_session_connected_zids(handle_.get(), false, &out, &err);
    if (rc != NKZ_OK) return take_error(rc, err);
    return split_ids(take_string(out));
  });
}

nk::Result<std::vector<std::string>> Session::routers() const {
  if (!handle_) return empty_handle("Session::routers");
  return no_throw("Session::routers", [&]() -> nk::Result<std::vector<std::string>> {
    nkz_string out{};
    nkz_string err{};
    std::int32_t rc = nkz_session_connected_zids(handle_.get(), true, &out, &err);
    if (rc != NKZ_OK) return take_error(rc, err);
    return split_ids(take_string(out));
  });
}

// A null options pointer leaves every QoS choice to the binding.
nk::Result<void> Session::put(std::string_view key, Payload payload) const {
  if (!handle_) return empty_handle("Session::put");
  nkz_bytes bytes = PayloadAccess::release(payload);
  nkz_string err{};
  std::int32_t rc = nkz_session_put_owned(handle_.get(), as_u8(key), key.size(), &bytes, nullptr, &err);
  if (rc != NKZ_OK) return no_throw("Session::put", [&]() -> nk::Result<void> { return take_error(rc, err); });
  return nk::ok();
}

nk::Result<void> Session::put(std::string_view key, Payload payload, const PutOptions& options) const {
  if (!handle_) return empty_handle("Session::put");
  // The enum values are passed as raw codes, in the same numbering the sample trampoline casts
  // back.
  const nkz_put_options opts{.congestion_control = static_cast<std::uint8_t>(options.congestion_control),
                             .priority = static_cast<std::uint8_t>(options.priority),
                             .reliability = static_cast<std::uint8_t>(options.reliability),
                             .express = options.express};
  nkz_bytes bytes = PayloadAccess::release(payload);
  nkz_string err{};
  std::int32_t rc = nkz_session_put_owned(handle_.get(), as_u8(key), key.size(), &bytes, &opts, &err);
  if (rc != NKZ_OK) return no_throw("Session::put", [&]() -> nk::Result<void> { return take_error(rc, err); });
  return nk::ok();
}

// The publisher options are converted inside no_throw together with the declaration.
nk::Result<Publisher> Session::declare_publisher(std::string_view key, const PublisherOptions& options) const {
  if (!handle_) return empty_handle("Session::declare_publisher");
  return no_throw("Session::declare_publisher", [&]() -> nk::Result<Publisher> {
    const nkz_publisher_options opts{.reliability = static_cast<std::uint8_t>(options.reliability),
                                     .congestion_control = static_cast<std::uint8_t>(options.congestion_control),
                                     .priority = static_cast<std::uint8_t>(options.priority),
                                     .express = options.express};
    nkz_publisher* h = nullptr;
    nkz_string err{};
    std::int32_t rc = nkz_publisher_declare(handle_.get(), as_u8(key), key.size(), &opts, &h, &err);
    if (rc != NKZ_OK) return take_error(rc, err);
    return Publisher(h);
  });
}

// An empty callback is refused before anything is allocated. If `new` throws, no_throw reports it
// and nothing has been handed over.
nk::Result<Subscriber> Session::declare_subscriber(std::string_view key, std::function<void(Sample)> on_sample) const {
  if (!handle_) return empty_handle("Session::declare_subscriber");
  if (!on_sample) return nk::Error("Session::declare_subscriber: empty callback");
  return no_throw("Session::declare_subscriber", [&]() -> nk::Result<Subscriber> {
    auto* ctx = new SampleContext{std::move(on_sample), {}};
    nkz_subscriber* h = nullptr;
    nkz_string err{};
    // From here the binding owns ctx: it calls nk_zenoh_drop_sample_context exactly once.
    handed_to_layer(ctx);
    std::int32_t rc = nkz_subscriber_declare(handle_.get(), as_u8(key), key.size(), &nk_zenoh_on_sample,
                                             &nk_zenoh_drop_sample_context, ctx, &h, &err);
    // ctx is not deleted on this path, because the binding now owns it.
    if (rc != NKZ_OK) return take_error(rc, err);
    return Subscriber(h);
  });
}

// options.complete is passed through unchanged. Ownership of ctx follows the same rule as
// declare_subscriber.
nk::Result<Queryable> Session::declare_queryable(std::string_view key, std::function<void(Query)> on_query,
                                                 const QueryableOptions& options) const {
  if (!handle_) return empty_handle("Session::declare_queryable");
  if (!on_query) return nk::Error("Session::declare_queryable: empty callback");
  return no_throw("Session::declare_queryable", [&]() -> nk::Result<Queryable> {
    auto* ctx = new QueryContext{std::move(on_query), {}};
    nkz_queryable* h = nullptr;
    nkz_string err{};
    handed_to_layer(ctx);
    std::int32_t rc = nkz_queryable_declare(handle_.get(), as_u8(key), key.size(), options.complete, &nk_zenoh_on_query,
                                            &nk_zenoh_drop_query_context, ctx, &h, &err);
    if (rc != NKZ_OK) return take_error(rc, err);
    return Queryable(h);
  });
}

nk::Result<void> Session::get(std::string_view key, const GetOptions& options, std::function<void(Reply)> on_reply,
                              std::function<void()> on_done) const {
  // Every path runs on_done exactly once (the contract of the context's release).
  auto fail_early = [&](nk::Error e) -> nk::Result<void> {
    // on_done runs on the caller's thread, and an exception from it is only reported.
    try {
      if (on_done) on_done();
    } catch (...) {
      report_callback_exception("get completion");
    }
    return e;
  };
  if (!handle_) return fail_early(empty_handle("Session::get"));
  GetContext* ctx = nullptr;
  std::optional<Payload> shared;  // the same bytes as options.payload, for the layer to keep
  try {
    // Copying options.payload clones a handle, so the caller's GetOptions keeps its payload while
    // the clone is handed to the binding.
    if (options.payload) shared = *options.payload;
    ctx = new GetContext{std::move(on_reply), std::move(on_done), {}};
  } catch (const std::exception& e) {
    return fail_early(nk::Error(fmt::format("Session::get: {}", e.what())));
  }
  nkz_bytes payload{};
  try {
    if (shared) payload = PayloadAccess::release(*shared);
  } catch (const std::exception& e) {
    // Runs on_done and deletes the context, as the binding's own release would.
    nk_zenoh_drop_get_context(ctx);  // the completion, as on every path
    return nk::Error(fmt::format("Session::get: {}", e.what()));
  }
  // Timeouts of zero or less are sent as 0. source_sn is sent as 0 when absent, with has_source_sn
  // telling the binding to ignore it.
  const nkz_get_options opts{
      .has_payload = options.payload.has_value(),
      .payload = {},
      .owned_payload = options.payload ? &payload : nullptr,
      .priority = static_cast<std::uint8_t>(options.priority),
      .congestion_control = static_cast<std::uint8_t>(options.congestion_control),
      .consolidation = static_cast<std::uint8_t>(options.consolidation),
      .timeout_ms = options.timeout.count() > 0 ? static_cast<std::uint64_t>(options.timeout.count()) : 0,
      .has_source_sn = options.source_sn.has_value(),
      .source_sn = options.source_sn.value_or(0),
  };
  nkz_string err{};
  handed_to_layer(ctx);
  // After a refused call, on_done still runs through the binding's release of ctx, not here.
  std::int32_t rc = nkz_session_get(handle_.get(), as_u8(key), key.size(), &opts, &nk_zenoh_on_reply,
                                    &nk_zenoh_drop_get_context, ctx, &err);
  if (rc != NKZ_OK) return no_throw("Session::get", [&]() -> nk::Result<void> { return take_error(rc, err); });
  return nk::ok();
}

// Asks whether any queryable matches `key`; the answer comes back through `matching`.
nk::Result<bool> Session::has_matching_queryables(std::string_view key) const {
  if (!handle_) return empty_handle("Session::has_matching_queryables");
  return no_throw("Session::has_matching_queryables", [&]() -> nk::Result<bool> {
    bool matching = false;
    nkz_string err{};
    std::int32_t rc = nkz_session_queryables_matching(handle_.get(), as_u8(key), key.size(), &matching, &err);
    if (rc != NKZ_OK) return take_error(rc, err);
    return matching;
  });
}

}  // namespace nk::zenoh
