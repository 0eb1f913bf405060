/*
 * Runs one side of a benchmark pair on the binding: a router that acknowledges queries and counts
 * incoming puts, and a peer that connects to it and times one shape. The responder's queryable and
 * subscriber callbacks share one mutex-guarded State with its main loop, which sends the byte
 * report outside any callback. The measurer waits until the responder's declarations reach it. For
 * puts it then announces the count by a query, publishes, and waits for the report on the done
 * key. Each role prints one line on stdout.
 */
#include "roles.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "children.hpp"
#include "nk_testing/port.hpp"
#include "nk_testing/wait.hpp"
#include "nk_zenoh/zenoh.hpp"

namespace nk_zenoh_bench {

namespace {

namespace z = nk::zenoh;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kStartKey = "nk/bench/start";
constexpr std::string_view kPutKey = "nk/bench/put";
constexpr std::string_view kDoneKey = "nk/bench/done";
constexpr std::string_view kRttKey = "nk/bench/rtt";
constexpr std::uint8_t kAck[1] = {0};

// The whole text must be digits: an empty string, a sign, spaces or trailing characters such as
// "12x" give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Any config or open failure ends the process through die, so callers only ever get an open
// session.
z::Session open(const std::string& json5) {
  auto cfg = z::Config::from_json5(json5);
  if (!cfg) die("config: " + cfg.error().message);
  auto s = z::Session::open(std::move(*cfg));
  if (!s) die("open: " + s.error().message);
  return std::move(*s);
}

void ready() {
  std::printf("READY\n");
  std::fflush(stdout);
}

// ---- Log forwarding (optional) ----

std::atomic<std::uint64_t> g_records{0};

// As a logger's filter would: a string comparison on the target for every record Zenoh emits.
bool bench_enabled(z::LogLevel level, std::string_view target) {
  // The prefix is everything before the first "::", e.g. "zenoh_transport::unicast" gives
  // "zenoh_transport"; a target without "::" makes find return npos, and substr then keeps the
  // whole target.
  std::string_view prefix = target.substr(0, target.find("::"));
  if (prefix == "zenoh" || prefix == "zenoh_transport" || prefix == "zenoh_link")
    return nk::log::passes(level, nk::log::LevelFilter::Warn);
  return nk::log::passes(level, nk::log::LevelFilter::Info);
}

// Counts each record it is handed, ignoring its level, target and text.
void bench_log(z::LogLevel, std::string_view, std::string_view) { g_records.fetch_add(1); }

void install_forwarding() {
  // Info: the most verbose level bench_enabled lets through, so the layer need not ask about others.
  if (auto r = z::install_log_forwarding(&bench_enabled, &bench_log, z::LogLevel::Info); !r) {
    die("log forwarding: " + r.error().message);
  }
}

// ---- Measurer's two shapes ----

// Options of the measurer's queries: 30 s, the layer's defaults otherwise.
z::GetOptions query_options(z::Payload payload) {
  z::GetOptions o;
  o.payload = std::move(payload);
  o.timeout = 30s;
  return o;
}

// Sends one query and waits until it is complete; returns the time from the get to the first
// ordinary reply, or nullopt when none came.
std::optional<std::chrono::duration<double, std::micro>> query(const z::Session& s, std::string_view key,
                                                               const z::GetOptions& o) {
  // Held in a shared_ptr that both callbacks capture by value, so the state lives as long as
  // either callback holds it, whatever this frame does.
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Clock::time_point> first;
    bool finished = false;
  };
  auto w = std::make_shared<Wait>();
  // Taken before get, so the measured time includes issuing the query.
  auto t0 = Clock::now();
  auto r = s.get(
      key, o,
      [w](z::Reply reply) {
        std::lock_guard lock(w->m);
        // Only the first ok reply is stamped; error replies and later replies change nothing.
        if (!w->first && reply.ok()) w->first = Clock::now();
      },
      [w] {
        std::lock_guard lock(w->m);
        w->finished = true;
        w->cv.notify_all();
      });
  if (!r) die("get: " + r.error().message);
  std::unique_lock lock(w->m);
  // Waits for the completion callback, not the first reply, so each query is finished before the
  // next one starts.
  w->cv.wait(lock, [&] { return w->finished; });
  if (!w->first) return std::nullopt;
  return *w->first - t0;
}

// The responder's report: how many bytes it received.
struct DoneReport {
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::uint64_t> bytes;
};

std::string measure_put(const z::Session& s, const z::Publisher& pub, DoneReport& done, std::size_t size,
                        std::uint64_t count) {
  // The reply says the responder has reset its counters for `count` puts.
  std::string announce = std::to_string(count);
  // Timing starts only after this acknowledgement, so the responder's counters are already reset
  // when the first put arrives.
  if (!query(s, kStartKey, query_options(z::as_bytes(announce)))) {
    die("the responder did not acknowledge the start");
  }
  // One buffer shared by every put (the publisher shares a payload its caller keeps), as the raw
  // side shares one ZBytes.
  const z::Payload payload(z::Bytes(size, 0xa5));
  auto t0 = Clock::now();
  for (std::uint64_t i = 0; i < count; ++i) {
    if (auto r = pub.put(payload); !r) die("put: " + r.error().message);
  }
  std::unique_lock lock(done.m);
  // The measured span ends when the report arrives, so it includes the report's own trip back.
  if (!done.cv.wait_for(lock, 120s, [&] { return done.bytes.has_value(); }))
    die("the responder never reported the puts");
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::uint64_t received = *done.bytes;
  // Every byte must arrive, e.g. 1000 puts of 8 B must total 8000; an unparseable report, stored
  // as UINT64_MAX, fails here too.
  if (received != size * count) {
    die("the responder received " + std::to_string(received) + " bytes, not " + std::to_string(size * count));
  }
  char line[128];
  std::snprintf(line, sizeof line, "put %zu %llu %.6f", size, static_cast<unsigned long long>(count), seconds);
  return line;
}

std::string measure_rtt(const z::Session& s, std::size_t size, std::uint64_t rounds) {
  const z::GetOptions o = query_options(z::Bytes(size, 0x5a));  // every get shares the payload
  std::vector<double> us;
  us.reserve(rounds);
  // Runs rounds + 1 queries: with rounds = 100, 101 queries are sent and the first is dropped.
  for (std::uint64_t i = 0; i <= rounds; ++i) {  // the first round warms up and is not counted
    auto t = query(s, kRttKey, o);
    if (!t) die("a query got no ordinary reply");
    if (i > 0) us.push_back(t->count());
  }
  std::sort(us.begin(), us.end());
  // Index floor(p * n), clamped to n - 1: with 100 samples, p = 0.5 picks index 50 and p = 0.99
  // picks index 99.
  auto pct = [&](double p) { return us[std::min(us.size() - 1, static_cast<std::size_t>(p * us.size()))]; };
  double mean = 0;
  for (double x : us) mean += x;
  mean /= static_cast<double>(us.size());
  char line[160];
  std::snprintf(line, sizeof line, "rtt %zu %llu %.1f %.1f %.1f %.1f %.1f", size,
                static_cast<unsigned long long>(rounds), us.front(), pct(0.5), pct(0.9), pct(0.99), mean);
  return line;
}

}  // namespace

void run_responder(int port, bool log_forwarding) {
  if (log_forwarding) install_forwarding();
  auto session = open(
      "{mode:\"router\",scouting:{delay:0,multicast:{enabled:false},gossip:{enabled:false}},"
      "listen:{endpoints:[\"" +
      nk_testing::loopback_endpoint(static_cast<std::uint16_t>(port)) + "\"]}}");
  // Shared by the start queryable, the put subscriber and the loop below, each touching it only
  // under m.
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::uint64_t expected = 0;
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    bool report = false;
  };
  auto st = std::make_shared<State>();
  auto start = session.declare_queryable(kStartKey, [st](z::Query q) {
    auto payload = q.payload_view();
    // A missing or unparseable payload leaves expected at 0.
    auto expected = payload ? parse_u64(z::as_text(*payload)) : std::nullopt;
    {
      std::lock_guard lock(st->m);
      st->expected = expected.value_or(0);
      st->count = 0;
      st->bytes = 0;
      st->report = false;
    }
    (void)q.reply(z::BytesView(kAck, 1));
  });
  auto sub = session.declare_subscriber(kPutKey, [st](z::Sample s) {
    std::lock_guard lock(st->m);
    st->count++;
    st->bytes += s.payload.size();
    // count is at least 1 here, so an expected of 0 never reports. The equality fires once per
    // announcement; further samples pass the count and do not report again.
    if (st->count == st->expected) {
      st->report = true;
      st->cv.notify_all();
    }
  });
  auto rtt = session.declare_queryable(kRttKey, [](z::Query q) { (void)q.reply(z::BytesView(kAck, 1)); });
  if (!start || !sub || !rtt) die("responder declarations failed");
  auto done = session.declare_publisher(
      kDoneKey, {z::Reliability::Reliable, z::CongestionControl::Block, z::Priority::RealTime, true});
  if (!done) die("responder publisher: " + done.error().message);
  ready();
  for (;;) {
    std::unique_lock lock(st->m);
    // The report flag is cleared and the byte total copied under the lock. The lock is released
    // before the put, so the subscriber can keep counting meanwhile.
    st->cv.wait(lock, [&] { return st->report; });
    st->report = false;
    std::string bytes = std::to_string(st->bytes);
    lock.unlock();
    // From this thread: a put with congestion control Block may wait, a callback must not.
    if (auto r = done->put(z::as_bytes(bytes)); !r) die("done: " + r.error().message);
  }
}

void run_measurer(int port, Shape shape, std::size_t size, std::uint64_t n, bool log_forwarding) {
  if (log_forwarding) install_forwarding();
  auto session = open(
      "{mode:\"peer\",scouting:{delay:0,multicast:{enabled:false},gossip:{enabled:false}},"
      "listen:{endpoints:[]},connect:{endpoints:[\"" +
      nk_testing::loopback_endpoint(static_cast<std::uint16_t>(port)) + "\"]}}");
  DoneReport done;  // declared before the subscriber whose callback refers to it, so it outlives it
  auto done_sub = session.declare_subscriber(kDoneKey, [&done](z::Sample s) {
    std::lock_guard lock(done.m);
    // An unparseable report becomes UINT64_MAX rather than nullopt, so measure_put wakes and dies
    // on the byte check instead of waiting out its limit.
    done.bytes = parse_u64(z::as_text(s.payload)).value_or(UINT64_MAX);
    done.cv.notify_all();
  });
  if (!done_sub) die("done subscriber: " + done_sub.error().message);
  auto pub = session.declare_publisher(kPutKey, {z::Reliability::Reliable, z::CongestionControl::Block});
  if (!pub) die("publisher: " + pub.error().message);
  // Both the put subscriber and the rtt queryable must be matched, up to 10 s each, before either
  // shape starts, so the first put or query is not lost to a responder that has not declared yet.
  if (!nk_testing::wait_until([&] { return pub->has_matching_subscribers().value_or(false); }, 10s) ||
      !nk_testing::wait_until([&] { return session.has_matching_queryables(kRttKey).value_or(false); }, 10s)) {
    die("the responder's declarations never arrived");
  }
  std::string result = shape == Shape::Put ? measure_put(session, *pub, done, size, n) : measure_rtt(session, size, n);
  // The result is flushed at once, so whoever reads this process's stdout sees the line without
  // waiting for exit.
  std::printf("%s\n", result.c_str());
  std::fflush(stdout);
}

}  // namespace nk_zenoh_bench
