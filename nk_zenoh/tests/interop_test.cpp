// Interop with the Python wheel (eclipse-zenoh, same version as the crate) as the other peer, through
// a router on 127.0.0.1 with multicast scouting off. The router and the C++ peer live in this process;
// the Python side is tests/interop_peer.py, started as a child process and killed by its process id.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>

#include "test_util.hpp"

#ifndef NK_VENV_PYTHON
#error "NK_VENV_PYTHON must name the Python interpreter of the virtual environment"
#endif
#ifndef NK_ZENOH_TEST_DIR
#error "NK_ZENOH_TEST_DIR must name nk_zenoh/tests"
#endif

namespace {

using namespace nkz_test;
using nk::zenoh::as_bytes;
using z::Bytes;
using z::CongestionControl;
using z::Priority;
using z::Reliability;
using z::ReplyKind;

// Writes two lowercase hex digits per byte, high nibble first, matching the hex payload fields in
// the Python peer's lines. For example, {0,1,2,3} gives "00010203", {0xff} gives "ff", and an
// empty payload gives "".
std::string hex(nk::zenoh::BytesView b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// One line of interop_peer.py: the event, then name=value fields.
struct Event {
  std::string name;
  std::map<std::string, std::string> fields;
  // A missing key returns a readable placeholder instead of throwing, so a failing EXPECT_EQ shows
  // which field was absent.
  std::string at(const std::string& k) const {
    auto it = fields.find(k);
    return it == fields.end() ? "<missing " + k + ">" : it->second;
  }
};

// The first whitespace token is the event name. Each later token is split at its first '=', tokens
// without '=' are skipped, and a repeated key keeps its last value. For example, "sample key=a/b
// payload=00ff" gives name "sample" with fields key and payload.
Event parse(const std::string& line) {
  Event e;
  std::istringstream in(line);
  in >> e.name;
  std::string part;
  while (in >> part) {
    auto eq = part.find('=');
    if (eq == std::string::npos) continue;
    e.fields[part.substr(0, eq)] = part.substr(eq + 1);
  }
  return e;
}

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records the live callback-context count before any session opens, so TearDown can detect
    // callbacks a test left behind.
    baseline_ = z::live_callback_contexts();
    port_ = free_port();
    router_ = open_or_die(router_json5(port_));
    cpp_ = open_or_die(connect_json5(port_));
    // Tests start only after the C++ peer sees the router, so early puts or queries are not sent
    // before the connection exists.
    ASSERT_TRUE(wait_until([&] { return !cpp_.routers()->empty(); }));
  }
  void TearDown() override {
    // The Python child goes first, then both sessions are replaced by default ones. The context
    // count is compared only after everything is released.
    python_.reset();  // killed by its pid, also when the test failed
    cpp_ = z::Session();
    router_ = z::Session();
    EXPECT_EQ(z::live_callback_contexts(), baseline_);
  }

  // Starts interop_peer.py in `mode` and waits for its READY line.
  void start_python(const std::string& mode, const std::string& arg) {
    // Arguments are the interpreter, the script, the mode, the router endpoint and a mode-specific
    // key.
    python_ = std::make_unique<Child>(std::vector<std::string>{
        NK_VENV_PYTHON, std::string(NK_ZENOH_TEST_DIR) + "/interop_peer.py", mode, endpoint(port_), arg});
    auto ready = python_->expect_line("READY", 30000ms);
    ASSERT_TRUE(ready.has_value()) << "interop_peer.py " << mode << " did not start (python: " << NK_VENV_PYTHON
                                   << "; run scripts/setup.sh)";
    // Keeps the READY line's fields; the query test reads its "answered" field.
    ready_ = parse(*ready);
  }

  // The next event line of the Python peer.
  Event next_event(std::chrono::milliseconds limit = 10000ms) {
    auto line = python_->read_line(limit);
    if (!line) return Event{"<none>", {}};
    return parse(*line);
  }

  std::int64_t baseline_ = 0;
  int port_ = 0;
  z::Session router_;
  z::Session cpp_;
  std::unique_ptr<Child> python_;
  Event ready_;
};

TEST_F(Interop, CppPutReachesPythonSubscriber) {
  start_python("sub", "nk/interop/sub/**");
  struct Case {
    z::PublisherOptions options;
    Bytes payload;
  };
  // The cases cover all three congestion controls, several priorities, best-effort delivery, an
  // empty payload and a 70000-byte payload, which appears in hex as 140000 characters.
  const std::vector<Case> cases = {
      {{Reliability::Reliable, CongestionControl::Drop, Priority::Data}, {'h', 'e', 'l', 'l', 'o'}},
      {{Reliability::Reliable, CongestionControl::Block, Priority::RealTime}, {0, 1, 2, 3}},
      {{Reliability::Reliable, CongestionControl::BlockFirst, Priority::DataHigh}, {}},
      {{Reliability::BestEffort, CongestionControl::Drop, Priority::Background}, {0xff}},
      {{Reliability::Reliable, CongestionControl::Block, Priority::InteractiveHigh}, Bytes(70000, 0x5a)},
      {{Reliability::Reliable, CongestionControl::BlockFirst, Priority::InteractiveLow}, {9}},
      {{Reliability::Reliable, CongestionControl::Drop, Priority::DataLow}, {8}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    // A distinct key per case ties each sample line to its case.
    std::string key = "nk/interop/sub/" + std::to_string(i);
    auto pub = cpp_.declare_publisher(key, c.options);
    ASSERT_TRUE(pub.ok()) << pub.error().message;
    // Without waiting for a match, the put could go out before the Python subscription had reached
    // this peer.
    ASSERT_TRUE(wait_until([&] { return pub->has_matching_subscribers().value_or(false); }, 10000ms));
    ASSERT_TRUE(pub->put(c.payload).ok());
    Event e = next_event();
    ASSERT_EQ(e.name, "sample");
    EXPECT_EQ(e.at("key"), key);
    EXPECT_EQ(e.at("payload"), hex(c.payload));
    EXPECT_EQ(e.at("priority"), z::to_string(c.options.priority));
    EXPECT_EQ(e.at("congestion_control"), z::to_string(c.options.congestion_control));
  }
}

TEST_F(Interop, PythonQueryReachesCppQueryable) {
  struct Seen {
    std::string key;
    std::optional<Bytes> payload;
  };
  std::mutex m;
  std::vector<Seen> seen;
  // The callback may run on another thread, so seen is guarded by m. The probe key gets a reply
  // but is not recorded, so seen holds only the four real cases.
  auto qbl = cpp_.declare_queryable("nk/interop/pq/*", [&](z::Query q) {
    if (q.key() == "nk/interop/pq/probe") {
      (void)q.reply(as_bytes("probe"));
      return;
    }
    auto payload = q.payload();
    {
      std::lock_guard lock(m);
      seen.push_back({q.key(), payload});
    }
    if (q.key() == "nk/interop/pq/err") {
      (void)q.reply_err(as_bytes("cpp-err"));
    } else {
      // No payload gives "absent", a zero-length payload gives "empty", and {0,1,2,250} gives
      // "4-bytes".
      std::string what = !payload ? "absent" : payload->empty() ? "empty" : std::to_string(payload->size()) + "-bytes";
      (void)q.reply(as_bytes("cpp-ok:" + what));
    }
  });
  ASSERT_TRUE(qbl.ok()) << qbl.error().message;
  start_python("query", "nk/interop/pq");
  ASSERT_EQ(ready_.at("answered"), "True") << "the Python querier never reached the C++ queryable";

  std::map<std::string, std::vector<Event>> replies;
  // Reads until FINISHED, grouping reply lines by their case field and ignoring other event names.
  for (;;) {
    Event e = next_event(20000ms);
    ASSERT_NE(e.name, "<none>") << "the Python querier stopped before finishing";
    if (e.name == "FINISHED") break;
    if (e.name == "reply") replies[e.at("case")].push_back(e);
  }
  struct Expect {
    const char* name;
    bool ok;
    std::string payload;
    std::optional<Bytes> seen;
  };
  const std::vector<Expect> expects = {
      {"absent", true, "cpp-ok:absent", std::nullopt},
      {"empty", true, "cpp-ok:empty", Bytes{}},
      {"bytes", true, "cpp-ok:4-bytes", Bytes{0, 1, 2, 250}},
      {"error", false, "cpp-err", Bytes{'x'}},
  };
  // Indexing seen by i assumes the Python peer sends its queries in the order absent, empty,
  // bytes, error.
  std::lock_guard lock(m);
  ASSERT_EQ(seen.size(), expects.size());
  for (size_t i = 0; i < expects.size(); ++i) {
    const auto& x = expects[i];
    SCOPED_TRACE(x.name);
    ASSERT_EQ(replies[x.name].size(), 1u);
    const Event& r = replies[x.name][0];
    EXPECT_EQ(r.at("ok"), x.ok ? "True" : "False");
    EXPECT_EQ(r.at("payload"), hex(as_bytes(x.payload)));
    EXPECT_EQ(seen[i].payload.has_value(), x.seen.has_value());
    if (x.seen) {
      EXPECT_EQ(*seen[i].payload, *x.seen);
    }
  }
}

TEST_F(Interop, CppQueryToPythonQueryable) {
  start_python("queryable", "nk/interop/cq");
  // The ok key stands in for the Python queryable being reachable before any query is sent.
  ASSERT_TRUE(wait_until([&] { return cpp_.has_matching_queryables("nk/interop/cq/ok").value_or(false); }, 10000ms));
  struct Case {
    const char* key;
    ReplyKind kind;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {"nk/interop/cq/ok", ReplyKind::Ok, "py-ok"},
      {"nk/interop/cq/err", ReplyKind::Error, "py-err"},
      {"nk/interop/cq/never", ReplyKind::Timeout, "Timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    z::GetOptions o;
    o.payload = Bytes{1, 2, 3};
    // A 1500 ms timeout against the 1400 ms threshold separates timed-out replies from prompt
    // ones, with 100 ms of slack.
    o.timeout = 1500ms;
    auto r = get_blocking(cpp_, c.key, o);
    ASSERT_FALSE(r.error) << r.error->message;
    ASSERT_TRUE(r.done);
    // Completion must be signalled exactly once per get.
    EXPECT_EQ(r.done_calls, 1);
    ASSERT_EQ(r.replies.size(), 1u);
    EXPECT_EQ(r.replies[0].kind, c.kind);
    EXPECT_EQ(std::string(z::as_text(r.replies[0].payload)), c.payload);
    if (c.kind == ReplyKind::Ok) {
      EXPECT_EQ(r.replies[0].key, c.key);
    }
    if (c.kind == ReplyKind::Timeout) {
      EXPECT_GE(r.elapsed, 1400ms);
    } else {
      EXPECT_LT(r.elapsed, 1400ms);
    }
    // The Python queryable saw the query with its payload.
    Event e = next_event();
    ASSERT_EQ(e.name, "query");
    EXPECT_EQ(e.at("key"), c.key);
    // The query payload {1,2,3} appears in hex as "010203".
    EXPECT_EQ(e.at("payload"), "010203");
  }
}

}  // namespace
