// The binding inside one process: configuration errors, key-expression errors, publish/subscribe,
// queryables and queries (payload cases, error replies, time-outs) through a router on 127.0.0.1, and
// the release of every callback context exactly once.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include "nk_common/thread_role.hpp"
#include "nk_zenoh/nk_zenoh.h"
#include "test_util.hpp"

extern "C" {
struct nk_zenoh_c_layout_entry {
  const char* name;
  size_t value;
};
extern const nk_zenoh_c_layout_entry nk_zenoh_c_layout[];
extern const size_t nk_zenoh_c_layout_count;
}

namespace {

using namespace nkz_test;
using nk::zenoh::as_bytes;
using nk::zenoh::as_text;
using z::Bytes;
using z::CongestionControl;
using z::Priority;
using z::Reliability;
using z::ReplyKind;

std::string text(z::BytesView b) { return std::string(as_text(b)); }

// An object whose destructions are counted: captured (through a shared_ptr) by a callback, it is
// destroyed when the binding releases the callback's context.
struct Probe {
  std::atomic<int>* destroyed;
  explicit Probe(std::atomic<int>* d) : destroyed(d) {}
  ~Probe() { destroyed->fetch_add(1); }
};

// ---- The C interface ------------------------------------------------------------------------------

TEST(CInterface, StructLayoutsAgreeWithTheBinding) {
  // Each struct shared with the binding, as the C compiler lays it out (c_header_check.c) and as Rust
  // does: a field added, moved or retyped on one side only is caught here.
  std::map<std::string, size_t> c_side;
  for (size_t i = 0; i < nk_zenoh_c_layout_count; ++i) c_side[nk_zenoh_c_layout[i].name] = nk_zenoh_c_layout[i].value;
  size_t rust_entries = 0;
  nkz_view name{};
  size_t value = 0;
  for (size_t i = 0; nkz_layout(i, &name, &value); ++i, ++rust_entries) {
    const std::string n(reinterpret_cast<const char*>(name.data), name.len);
    SCOPED_TRACE(n);
    auto it = c_side.find(n);
    ASSERT_NE(it, c_side.end()) << "the C side does not list it";
    EXPECT_EQ(it->second, value);
  }
  EXPECT_EQ(rust_entries, c_side.size()) << "the C side lists an entry the binding does not";
}

// ---- Configuration ------------------------------------------------------------------------------

TEST(Config, DefaultIsTheLayersDefault) {
  auto cfg = z::Config::default_config();
  // Zenoh leaves the mode unset in its default (a peer at run time) and scouting at its defaults.
  auto mode = cfg.get_json("mode");
  ASSERT_TRUE(mode.ok()) << mode.error().message;
  auto json = cfg.to_json();
  ASSERT_TRUE(json.ok());
  EXPECT_NE(json->find("\"scouting\""), std::string::npos);
}

TEST(Config, Json5RoundTripAndInsert) {
  auto cfg = z::Config::from_json5(router_json5(7447));
  ASSERT_TRUE(cfg.ok()) << cfg.error().message;
  EXPECT_EQ(*cfg->get_json("mode"), "\"router\"");
  EXPECT_EQ(*cfg->get_json("listen/endpoints"), "[\"tcp/127.0.0.1:7447\"]");
  EXPECT_EQ(*cfg->get_json("scouting/multicast/enabled"), "false");
  // The shared-memory adjustments every session of the system gets.
  ASSERT_TRUE(cfg->insert_json5("transport/shared_memory/enabled", "false").ok());
  ASSERT_TRUE(cfg->insert_json5("transport/shared_memory/transport_optimization/enabled", "false").ok());
  EXPECT_EQ(*cfg->get_json("transport/shared_memory/enabled"), "false");
  EXPECT_EQ(*cfg->get_json("transport/shared_memory/transport_optimization/enabled"), "false");
  // A copy is independent.
  z::Config copy = *cfg;
  ASSERT_TRUE(copy.insert_json5("mode", "\"client\"").ok());
  EXPECT_EQ(*copy.get_json("mode"), "\"client\"");
  EXPECT_EQ(*cfg->get_json("mode"), "\"router\"");
}

struct ConfigErrorCase {
  const char* name;
  std::function<nk::Result<void>()> run;
  const char* expected;  // a piece of Zenoh's (or its parser's) own text
};

TEST(Config, ErrorsCarryTheLayersText) {
  const std::vector<ConfigErrorCase> cases = {
      {"truncated JSON5", [] { return nk::Result<void>(z::Config::from_json5("{mode:").error()); }, "expected"},
      {"not JSON5 at all", [] { return nk::Result<void>(z::Config::from_json5("mode = peer").error()); }, "-->"},
      {"unknown top-level key in a text",
       [] { return nk::Result<void>(z::Config::from_json5("{nosuchkey:1}").error()); }, "unknown field `nosuchkey`"},
      {"invalid mode in a text", [] { return nk::Result<void>(z::Config::from_json5("{mode:\"banana\"}").error()); },
       "unknown variant `banana`"},
      {"insert at an unknown key",
       [] {
         auto c = z::Config::default_config();
         return c.insert_json5("no/such/key", "1");
       },
       "unknown key"},
      {"insert an invalid JSON5 value",
       [] {
         auto c = z::Config::default_config();
         return c.insert_json5("mode", "{");
       },
       "Json5Err"},
      {"insert a value of the wrong kind",
       [] {
         auto c = z::Config::default_config();
         return c.insert_json5("mode", "\"banana\"");
       },
       "unknown variant `banana`"},
      {"read an unknown key",
       [] {
         auto c = z::Config::default_config();
         auto r = c.get_json("no/such/key");
         return r.ok() ? nk::Result<void>() : nk::Result<void>(r.error());
       },
       "NoMatchingKey"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find(c.expected), std::string::npos) << r.error().message;
  }
}

TEST(Config, OpenWithAnUnusableEndpointFailsWithTheLayersText) {
  auto cfg = z::Config::from_json5(
      "{mode:\"peer\",scouting:{multicast:{enabled:false}},listen:{endpoints:[\"tcp/256.0.0.1:1\"]}}");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message;
  auto s = z::Session::open(std::move(*cfg));
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(s.error().message.empty());
}

// ---- A router and a peer on 127.0.0.1 -------------------------------------------------------------

class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    baseline_ = z::live_callback_contexts();
    router_port_ = free_port();
    router_ = open_or_die(router_json5(router_port_));
    peer_ = open_or_die(connect_json5(router_port_));
    ASSERT_TRUE(wait_until([&] { return !peer_.routers()->empty(); })) << "the peer never saw the router";
  }
  void TearDown() override {
    peer_ = z::Session();
    router_ = z::Session();
    EXPECT_EQ(z::live_callback_contexts(), baseline_) << "a callback context was not released exactly once";
  }

  // Waits until the peer knows of a queryable on `key`.
  void await_queryable(const std::string& key) {
    ASSERT_TRUE(wait_until([&] { return peer_.has_matching_queryables(key).value_or(false); }))
        << "no queryable on " << key;
  }

  std::int64_t baseline_ = 0;
  int router_port_ = 0;
  z::Session router_;
  z::Session peer_;
};

// ---- Invalid key expressions ----

TEST_F(Loopback, InvalidKeyExpressionsAreRefusedWithTheLayersTextAndRelease) {
  std::atomic<int> destroyed{0};
  auto probe = [&] { return std::make_shared<Probe>(&destroyed); };
  const std::string expected = "Invalid Key Expr";
  for (const char* key : {"a//b", "a/*b", "", "/a", "a/**/**"}) {
    SCOPED_TRACE(key);
    int before = destroyed.load();
    auto put = peer_.put(key, as_bytes("x"));
    ASSERT_FALSE(put.ok());
    EXPECT_NE(put.error().message.find(expected), std::string::npos) << put.error().message;

    auto pub = peer_.declare_publisher(key);
    ASSERT_FALSE(pub.ok());
    EXPECT_NE(pub.error().message.find(expected), std::string::npos) << pub.error().message;

    auto sub = peer_.declare_subscriber(key, [p = probe()](z::Sample) {});
    ASSERT_FALSE(sub.ok());
    EXPECT_NE(sub.error().message.find(expected), std::string::npos) << sub.error().message;
    EXPECT_EQ(destroyed.load(), before + 1);  // the refused subscriber's context, once

    auto qbl = peer_.declare_queryable(key, [p = probe()](z::Query) {});
    ASSERT_FALSE(qbl.ok());
    EXPECT_NE(qbl.error().message.find(expected), std::string::npos) << qbl.error().message;
    EXPECT_EQ(destroyed.load(), before + 2);

    int done = 0;
    auto get = peer_.get(key, {}, [p = probe()](z::Reply) {}, [&] { ++done; });
    ASSERT_FALSE(get.ok());
    EXPECT_NE(get.error().message.find(expected), std::string::npos) << get.error().message;
    EXPECT_EQ(done, 1);  // on_done ran once, before get() returned
    EXPECT_EQ(destroyed.load(), before + 3);
  }
  EXPECT_EQ(z::live_callback_contexts(), baseline_);
}

// ---- Publish / subscribe ----

TEST_F(Loopback, PublisherSettingsReachTheSubscriber) {
  struct Case {
    z::PublisherOptions options;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {{Reliability::Reliable, CongestionControl::Drop, Priority::Data}, "default-ish"},
      {{Reliability::Reliable, CongestionControl::Block, Priority::RealTime}, "block real-time"},
      {{Reliability::BestEffort, CongestionControl::BlockFirst, Priority::Background}, "block-first background"},
      {{Reliability::Reliable, CongestionControl::BlockFirst, Priority::DataHigh}, ""},
      {{Reliability::Reliable, CongestionControl::Drop, Priority::InteractiveLow, true}, std::string(100000, 'x')},
  };
  std::mutex m;
  std::vector<z::Sample> got;
  auto sub = router_.declare_subscriber("nk/test/pub/**", [&](z::Sample s) {
    std::lock_guard lock(m);
    got.push_back(std::move(s));
  });
  ASSERT_TRUE(sub.ok()) << sub.error().message;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    std::string key = "nk/test/pub/" + std::to_string(i);
    auto pub = peer_.declare_publisher(key, c.options);
    ASSERT_TRUE(pub.ok()) << pub.error().message;
    EXPECT_EQ(pub->key(), key);
    ASSERT_TRUE(wait_until([&] { return pub->has_matching_subscribers().value_or(false); }));
    ASSERT_TRUE(pub->put(as_bytes(c.payload)).ok());
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard lock(m);
      return got.size() == i + 1;
    })) << "sample "
        << i << " never arrived";
    std::lock_guard lock(m);
    const auto& s = got.back();
    EXPECT_EQ(s.key, key);
    EXPECT_EQ(text(s.payload), c.payload);
    EXPECT_EQ(s.priority, c.options.priority);
    EXPECT_EQ(s.congestion_control, c.options.congestion_control);
    EXPECT_EQ(s.express, c.options.express);
    EXPECT_FALSE(s.is_delete);
  }
}

TEST_F(Loopback, PlainPutUsesTheLayersDefaults) {
  std::mutex m;
  std::vector<z::Sample> got;
  auto count = [&] {
    std::lock_guard lock(m);
    return got.size();
  };
  auto sub = router_.declare_subscriber("nk/test/put", [&](z::Sample s) {
    std::lock_guard lock(m);
    got.push_back(std::move(s));
  });
  ASSERT_TRUE(sub.ok());
  // A plain put has no matching check: repeat until one arrives (while routes settle).
  ASSERT_TRUE(wait_until([&] {
    (void)peer_.put("nk/test/put", as_bytes("plain"));
    return count() > 0;
  }));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(text(got[0].payload), "plain");
    EXPECT_EQ(got[0].priority, Priority::Data);
    EXPECT_EQ(got[0].congestion_control, CongestionControl::Drop);
  }
  ASSERT_TRUE(wait_until([&] { return count() == 0 || (std::this_thread::sleep_for(50ms), true); }));
  size_t before = count();
  ASSERT_TRUE(peer_.put("nk/test/put", as_bytes("opts"), {CongestionControl::Block, Priority::DataLow}).ok());
  ASSERT_TRUE(wait_until([&] { return count() > before; }));
  std::lock_guard lock(m);
  const auto& last = got.back();
  EXPECT_EQ(text(last.payload), "opts");
  EXPECT_EQ(last.priority, Priority::DataLow);
  EXPECT_EQ(last.congestion_control, CongestionControl::Block);
}

// ---- Payloads ----

// A buffer whose destruction is counted, lent to the layer through Payload::shared.
struct CountedBuffer {
  Bytes bytes;
  std::atomic<int>* destroyed;
  CountedBuffer(Bytes b, std::atomic<int>* d) : bytes(std::move(b)), destroyed(d) {}
  ~CountedBuffer() { destroyed->fetch_add(1); }
};

Bytes pattern(std::size_t size) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

TEST(Payload, CopiesShareTheBytesAndMovesEmptyTheSource) {
  z::Payload a(pattern(100000));  // taken over
  z::Payload b = a;
  EXPECT_EQ(a.view().data(), b.view().data()) << "a copy must share the bytes";
  EXPECT_EQ(b, pattern(100000));
  z::Payload c = std::move(a);
  EXPECT_TRUE(a.empty());  // moved-from is empty
  EXPECT_EQ(c.view().data(), b.view().data());
  z::Payload small(as_bytes("abc"));  // a view: copied
  EXPECT_EQ(small, as_bytes("abc"));
  EXPECT_TRUE(z::Payload().empty());
  EXPECT_EQ(z::Payload(), Bytes{});
}

TEST_F(Loopback, PayloadsArriveWhole) {
  // Every way of making a payload, small and larger than one batch (sent in fragments).
  std::atomic<int> destroyed{0};
  struct Case {
    const char* name;
    std::size_t size;
    std::function<z::Payload(const Bytes&)> make;
  };
  auto shared = [&](const Bytes& b) {
    auto owner = std::make_shared<const CountedBuffer>(b, &destroyed);
    return z::Payload::shared(owner, owner->bytes);
  };
  const std::vector<Case> cases = {
      {"empty view", 0, [](const Bytes& b) { return z::Payload(z::BytesView(b)); }},
      {"small view", 8, [](const Bytes& b) { return z::Payload(z::BytesView(b)); }},
      {"small vector taken over", 8, [](const Bytes& b) { return z::Payload(Bytes(b)); }},
      {"fragmented vector taken over", 3 << 20, [](const Bytes& b) { return z::Payload(Bytes(b)); }},
      {"fragmented view", 200000, [](const Bytes& b) { return z::Payload(z::BytesView(b)); }},
      {"small shared buffer", 8, shared},
      {"fragmented shared buffer", 3 << 20, shared},
  };
  std::mutex m;
  std::vector<z::Sample> got;
  auto sub = router_.declare_subscriber("nk/test/payload", [&](z::Sample s) {
    std::lock_guard lock(m);
    got.push_back(std::move(s));  // kept beyond the callback: the layer's bytes stay with it
  });
  ASSERT_TRUE(sub.ok());
  z::PublisherOptions reliable;
  reliable.congestion_control = CongestionControl::Block;  // every sample must arrive
  auto pub = peer_.declare_publisher("nk/test/payload", reliable);
  ASSERT_TRUE(wait_until([&] { return pub->has_matching_subscribers().value_or(false); }));
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const Bytes sent = pattern(c.size);
    ASSERT_TRUE(pub->put(c.make(sent)).ok());
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard lock(m);
      return got.size() == i + 1;
    }));
    std::lock_guard lock(m);
    const z::Payload& p = got.back().payload;
    EXPECT_EQ(p.size(), c.size);
    EXPECT_EQ(p.to_bytes(), sent);
    EXPECT_EQ(p, sent);  // through the contiguous view
    // A part starting and ending inside slices, then ranges reaching past the end.
    const std::size_t from = c.size / 3, len = c.size - from - c.size / 5;
    Bytes part(len);
    ASSERT_TRUE(p.copy_to(from, part));
    EXPECT_TRUE(std::equal(part.begin(), part.end(), sent.begin() + static_cast<std::ptrdiff_t>(from)));
    Bytes one(1);
    EXPECT_FALSE(p.copy_to(c.size, one));
    EXPECT_FALSE(p.copy_to(SIZE_MAX, one));
    EXPECT_EQ(p.view().data(), p.view().data()) << "a fragmented payload is joined once";
    if (c.size <= 60000) {
      EXPECT_TRUE(p.contiguous()) << "an unfragmented payload is viewed without a copy";
    }
  }
  // The shared buffers are released once the layer has sent them, each once.
  EXPECT_TRUE(wait_until([&] { return destroyed.load() == 2; }));
  std::this_thread::sleep_for(50ms);  // a second release would come right after the first
  EXPECT_EQ(destroyed.load(), 2);
}

TEST_F(Loopback, APayloadKeptByThePublisherIsSentAgainWhole) {
  // A payload put while its owner keeps it (the publisher shares it rather than taking it), and an
  // empty one kept the same way.
  std::mutex m;
  std::vector<Bytes> got;
  auto sub = router_.declare_subscriber("nk/test/kept", [&](z::Sample s) {
    std::lock_guard lock(m);
    got.push_back(s.payload.to_bytes());
  });
  ASSERT_TRUE(sub.ok());
  z::PublisherOptions reliable;
  reliable.congestion_control = CongestionControl::Block;
  auto pub = peer_.declare_publisher("nk/test/kept", reliable);
  ASSERT_TRUE(wait_until([&] { return pub->has_matching_subscribers().value_or(false); }));
  std::atomic<int> destroyed{0};
  const Bytes sent = pattern(5000);
  auto owner = std::make_shared<const CountedBuffer>(sent, &destroyed);
  const z::Payload kept = z::Payload::shared(owner, owner->bytes);
  owner.reset();
  const z::Payload empty;
  ASSERT_TRUE(pub->put(kept).ok());
  ASSERT_TRUE(pub->put(empty).ok());
  ASSERT_TRUE(pub->put(kept).ok());
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(m);
    return got.size() == 3;
  }));
  std::lock_guard lock(m);
  EXPECT_EQ(got, (std::vector<Bytes>{sent, Bytes{}, sent}));
  EXPECT_EQ(kept, sent);
  EXPECT_EQ(destroyed.load(), 0) << "released while the publisher's caller still holds the payload";
  EXPECT_FALSE(z::Publisher().put(kept).ok());
}

TEST_F(Loopback, SharedPayloadReachesALocalSubscriberWithoutACopy) {
  // Within one session the layer hands the sent bytes to its own subscribers: a payload that was
  // copied on the way out shows up at another address.
  std::atomic<int> destroyed{0};
  std::mutex m;
  std::vector<z::Payload> got;
  auto sub = peer_.declare_subscriber("nk/test/local", [&](z::Sample s) {
    std::lock_guard lock(m);
    got.push_back(std::move(s.payload));
  });
  ASSERT_TRUE(sub.ok());
  auto owner = std::make_shared<const CountedBuffer>(pattern(1 << 20), &destroyed);
  const std::uint8_t* address = owner->bytes.data();
  ASSERT_TRUE(peer_.put("nk/test/local", z::Payload::shared(owner, owner->bytes)).ok());
  owner.reset();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(m);
    return !got.empty();
  }));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(got[0].view().data(), address);
    EXPECT_EQ(destroyed.load(), 0) << "released while a received payload still shares it";
    got.clear();
  }
  EXPECT_TRUE(wait_until([&] { return destroyed.load() == 1; }));
}

TEST_F(Loopback, EachLocalSubscriberTakesItsOwnHandleOnTheSentBytes) {
  // Two subscribers of one session receive the same sent bytes, each in a sample of its own that the
  // binding takes over: neither may take the other's, nor the sender's, share of them.
  std::atomic<int> destroyed{0};
  std::mutex m;
  std::vector<z::Payload> got;
  auto keep = [&](z::Sample s) {
    std::lock_guard lock(m);
    got.push_back(std::move(s.payload));
  };
  auto first = peer_.declare_subscriber("nk/test/local2", keep);
  auto second = peer_.declare_subscriber("nk/test/local2", keep);
  ASSERT_TRUE(first.ok() && second.ok());
  const Bytes sent = pattern(100000);
  auto owner = std::make_shared<const CountedBuffer>(sent, &destroyed);
  const z::Payload kept = z::Payload::shared(owner, owner->bytes);
  owner.reset();
  ASSERT_TRUE(peer_.put("nk/test/local2", kept).ok());
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(m);
    return got.size() == 2;
  }));
  std::unique_lock lock(m);
  got.erase(got.begin());
  EXPECT_EQ(got[0], sent);
  EXPECT_EQ(got[0].view().data(), kept.view().data());
  got.clear();
  lock.unlock();
  EXPECT_EQ(kept, sent);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(destroyed.load(), 0) << "released while the sender still holds the payload";
}

// ---- Queryables and queries ----

TEST_F(Loopback, QueryPayloadCasesAndReplies) {
  struct Seen {
    std::string key;
    std::optional<Bytes> payload;
    Priority priority;
    CongestionControl congestion;
    std::optional<z::QuerySource> source;
  };
  std::mutex m;
  std::vector<Seen> seen;
  auto qbl = router_.declare_queryable("nk/test/q/**", [&](z::Query q) {
    {
      std::lock_guard lock(m);
      seen.push_back({q.key(), q.payload(), q.priority(), q.congestion_control(), q.source()});
    }
    std::string answer = q.payload() ? "got " + std::to_string(q.payload()->size()) + " bytes" : "got none";
    (void)q.reply(as_bytes(answer));  // on the query's key; the final goes when q is destroyed here
  });
  ASSERT_TRUE(qbl.ok()) << qbl.error().message;
  await_queryable("nk/test/q/x");

  struct Case {
    const char* name;
    std::optional<Bytes> payload;
    const char* answer;
    std::optional<std::uint32_t> source_sn = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"no payload", std::nullopt, "got none"},
      {"empty payload", Bytes{}, "got 0 bytes", 7},
      {"payload", Bytes{1, 2, 3, 0, 5}, "got 5 bytes"},
      {"large payload", Bytes(3 << 20, 0xab), "got 3145728 bytes", 0xfffffffe},
  };
  std::optional<z::QuerySource> first_source;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string key = "nk/test/q/" + std::to_string(i);
    z::GetOptions o;
    o.payload = c.payload;
    o.priority = Priority::InteractiveHigh;
    // Block, not BlockFirst: the reply and the final response inherit the query's settings, and
    // BlockFirst lets the layer drop the final when the reply's push is still running.
    o.congestion_control = CongestionControl::Block;
    o.timeout = 5000ms;
    o.source_sn = c.source_sn;
    auto r = get_blocking(peer_, key, o);
    ASSERT_FALSE(r.error) << r.error->message;
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.done_calls, 1);
    ASSERT_EQ(r.replies.size(), 1u);
    EXPECT_EQ(r.replies[0].kind, ReplyKind::Ok);
    EXPECT_EQ(r.replies[0].key, key);
    EXPECT_EQ(text(r.replies[0].payload), c.answer);
    std::lock_guard lock(m);
    ASSERT_EQ(seen.size(), i + 1);
    EXPECT_EQ(seen.back().key, key);
    EXPECT_EQ(seen.back().payload.has_value(), c.payload.has_value());
    if (c.payload) {
      EXPECT_EQ(*seen.back().payload, *c.payload);
    }
    EXPECT_EQ(seen.back().priority, Priority::InteractiveHigh);
    EXPECT_EQ(seen.back().congestion, CongestionControl::Block);
    // The number as sent, under one id for every query of the same session.
    ASSERT_EQ(seen.back().source.has_value(), c.source_sn.has_value());
    if (c.source_sn) {
      EXPECT_EQ(seen.back().source->sn, *c.source_sn);
      if (!first_source) first_source = seen.back().source;
      EXPECT_EQ(seen.back().source->zid, first_source->zid);
      EXPECT_EQ(seen.back().source->eid, first_source->eid);
      EXPECT_NE(seen.back().source->zid, (std::array<std::uint8_t, 16>{}));
    }
  }
}

TEST_F(Loopback, ConsolidationDecidesWhenRepliesArrive) {
  // The queryable replies at once but keeps the query until the test releases it.
  std::mutex m;
  std::vector<z::Query> held;
  auto qbl = router_.declare_queryable("nk/test/cons", [&](z::Query q) {
    (void)q.reply(as_bytes("early"));
    std::lock_guard lock(m);
    held.push_back(std::move(q));
  });
  ASSERT_TRUE(qbl.ok());
  await_queryable("nk/test/cons");
  struct Case {
    z::Consolidation consolidation;
    bool reply_before_release;
  };
  for (const Case& c : {Case{.consolidation = z::Consolidation::Auto, .reply_before_release = false},
                        Case{.consolidation = z::Consolidation::Latest, .reply_before_release = false},
                        Case{.consolidation = z::Consolidation::None, .reply_before_release = true},
                        Case{.consolidation = z::Consolidation::Monotonic, .reply_before_release = true}}) {
    SCOPED_TRACE(static_cast<int>(c.consolidation));
    std::atomic<int> replies{0};
    std::atomic<int> done{0};
    z::GetOptions o;
    o.consolidation = c.consolidation;
    o.timeout = 10000ms;
    ASSERT_TRUE(peer_.get("nk/test/cons", o, [&](z::Reply r) { replies += r.ok() ? 1 : 100; }, [&] { ++done; }).ok());
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard lock(m);
      return !held.empty();
    }));
    // A held-back reply would not come in this time either; a forwarded one comes well within it.
    const bool early = wait_until([&] { return replies.load() > 0; }, 500ms);
    EXPECT_EQ(early, c.reply_before_release);
    EXPECT_EQ(done.load(), 0);
    {
      std::lock_guard lock(m);
      held.clear();  // the final response
    }
    ASSERT_TRUE(wait_until([&] { return done.load() == 1; }));
    EXPECT_EQ(replies.load(), 1);
  }
}

TEST_F(Loopback, ErrorRepliesTimeoutsAndNoReplyAreToldApart) {
  std::mutex m;
  std::vector<z::Query> held;  // queries that are never answered
  auto qbl = router_.declare_queryable("nk/test/kind/*", [&](z::Query q) {
    std::string key = q.key();
    if (key == "nk/test/kind/ok") {
      (void)q.reply(key, as_bytes("fine"));
    } else if (key == "nk/test/kind/err") {
      (void)q.reply_err(as_bytes("refused: reason"));
    } else if (key == "nk/test/kind/err-timeout-text") {
      (void)q.reply_err(as_bytes("Timeout"));  // an error reply that looks like the layer's time-out
    } else if (key == "nk/test/kind/none") {
      // released at once without a reply: the query completes with no reply
    } else {
      std::lock_guard lock(m);
      held.push_back(std::move(q));  // never answered: the querier times out
    }
  });
  ASSERT_TRUE(qbl.ok());
  await_queryable("nk/test/kind/ok");

  struct Case {
    const char* key;
    std::vector<ReplyKind> kinds;
    std::vector<std::string> payloads;
  };
  const std::vector<Case> cases = {
      {"nk/test/kind/ok", {ReplyKind::Ok}, {"fine"}},
      {"nk/test/kind/err", {ReplyKind::Error}, {"refused: reason"}},
      {"nk/test/kind/err-timeout-text", {ReplyKind::Error}, {"Timeout"}},
      {"nk/test/kind/none", {}, {}},
      {"nk/test/kind/hold", {ReplyKind::Timeout}, {"Timeout"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    z::GetOptions o;
    o.timeout = 700ms;
    auto r = get_blocking(peer_, c.key, o);
    ASSERT_FALSE(r.error) << r.error->message;
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.done_calls, 1);
    ASSERT_EQ(r.replies.size(), c.kinds.size());
    for (size_t i = 0; i < c.kinds.size(); ++i) {
      EXPECT_EQ(r.replies[i].kind, c.kinds[i]);
      EXPECT_EQ(text(r.replies[i].payload), c.payloads[i]);
    }
    if (c.kinds.empty() || c.kinds[0] != ReplyKind::Timeout) {
      EXPECT_LT(r.elapsed, 650ms) << "an answered query should not wait for the time-out";
    } else {
      EXPECT_GE(r.elapsed, 650ms);
    }
  }
  std::lock_guard lock(m);
  held.clear();  // released late: the querier has already given up
}

TEST_F(Loopback, NoQueryableCompletesWithoutReplies) {
  auto r = get_blocking(peer_, "nk/test/nobody/here", {});
  ASSERT_FALSE(r.error);
  EXPECT_TRUE(r.done);
  EXPECT_TRUE(r.replies.empty());
  EXPECT_LT(r.elapsed, 5000ms);
}

TEST_F(Loopback, QueryRepliedAndReleasedFromAnotherThread) {
  std::mutex m;
  std::vector<std::thread> threads;
  auto qbl = router_.declare_queryable("nk/test/thread", [&](z::Query q) {
    std::lock_guard lock(m);
    threads.emplace_back([q = std::move(q)]() mutable {
      std::this_thread::sleep_for(50ms);
      (void)q.reply(as_bytes("one"));
      (void)q.reply(as_bytes("two"));
      q.release();  // the final, from this thread
      EXPECT_FALSE(q.reply(as_bytes("three")).ok());
    });
  });
  ASSERT_TRUE(qbl.ok());
  await_queryable("nk/test/thread");
  z::GetOptions o;
  o.timeout = 5000ms;
  auto r = get_blocking(peer_, "nk/test/thread", o);
  ASSERT_TRUE(r.done);
  // Default consolidation keeps the latest reply per key.
  ASSERT_EQ(r.replies.size(), 1u);
  EXPECT_EQ(text(r.replies[0].payload), "two");
  EXPECT_LT(r.elapsed, 4000ms);
  std::lock_guard lock(m);
  for (auto& t : threads) t.join();
}

// ---- Context release, exactly once ----

TEST_F(Loopback, SubscriberContextReleasedOnUndeclareAndNoCallAfter) {
  std::atomic<int> destroyed{0};
  std::atomic<int> calls{0};
  auto sub = router_.declare_subscriber("nk/test/rel/sub",
                                        [p = std::make_shared<Probe>(&destroyed), &calls](z::Sample) { ++calls; });
  ASSERT_TRUE(sub.ok());
  auto pub = peer_.declare_publisher("nk/test/rel/sub");
  ASSERT_TRUE(wait_until([&] { return pub->has_matching_subscribers().value_or(false); }));
  ASSERT_TRUE(pub->put(as_bytes("a")).ok());
  ASSERT_TRUE(wait_until([&] { return calls.load() == 1; }));
  EXPECT_EQ(z::live_callback_contexts(), baseline_ + 1);
  // Released from another thread; on return the context is gone and no call follows.
  std::thread([&] { sub->undeclare(); }).join();
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(z::live_callback_contexts(), baseline_);
  (void)pub->put(as_bytes("b"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(Loopback, SubscriberReleasedFromInsideItsOwnCallback) {
  std::atomic<int> destroyed{0};
  auto holder = std::make_shared<z::Subscriber>();
  std::atomic<bool> released{false};
  auto sub = router_.declare_subscriber("nk/test/rel/self",
                                        [p = std::make_shared<Probe>(&destroyed), holder, &released](z::Sample) {
                                          holder->undeclare();  // must not wait for itself
                                          released = true;
                                        });
  ASSERT_TRUE(sub.ok());
  *holder = std::move(*sub);
  auto pub = peer_.declare_publisher("nk/test/rel/self");
  ASSERT_TRUE(wait_until([&] { return pub->has_matching_subscribers().value_or(false); }));
  ASSERT_TRUE(pub->put(as_bytes("a")).ok());
  ASSERT_TRUE(wait_until([&] { return released.load(); }));
  // The callback holds `holder` itself: the context goes once the running call has returned.
  ASSERT_TRUE(wait_until([&] { return destroyed.load() == 1; }));
}

TEST_F(Loopback, QueryableAndQueryContextsReleasedOnEveryPath) {
  std::atomic<int> qbl_destroyed{0};
  std::atomic<int> get_destroyed{0};
  std::mutex m;
  std::vector<z::Query> held;
  auto qbl = router_.declare_queryable("nk/test/rel/q/*",
                                       [p = std::make_shared<Probe>(&qbl_destroyed), &m, &held](z::Query q) {
                                         std::string key = q.key();
                                         if (key == "nk/test/rel/q/reply") {
                                           (void)q.reply(as_bytes("r"));
                                         } else if (key == "nk/test/rel/q/hold") {
                                           std::lock_guard lock(m);
                                           held.push_back(std::move(q));
                                         }  // "none": released here without a reply
                                       });
  ASSERT_TRUE(qbl.ok());
  await_queryable("nk/test/rel/q/reply");

  struct Case {
    const char* key;
    size_t replies;
  };
  for (const Case& c : {Case{"nk/test/rel/q/reply", 1}, Case{"nk/test/rel/q/none", 0}, Case{"nk/test/rel/q/hold", 1}}) {
    SCOPED_TRACE(c.key);
    int before = get_destroyed.load();
    std::atomic<int> done{0};
    std::atomic<size_t> replies{0};
    z::GetOptions o;
    o.timeout = 500ms;
    auto r = peer_.get(
        c.key, o, [p = std::make_shared<Probe>(&get_destroyed), &replies](z::Reply) { ++replies; },
        [&done] { ++done; });
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(wait_until([&] { return done.load() == 1; }));
    ASSERT_TRUE(wait_until([&] { return get_destroyed.load() == before + 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(done.load(), 1);
    EXPECT_EQ(get_destroyed.load(), before + 1);
    EXPECT_EQ(replies.load(), c.replies);
  }
  {
    std::lock_guard lock(m);
    held.clear();
  }
  EXPECT_EQ(qbl_destroyed.load(), 0);
  qbl->undeclare();
  EXPECT_EQ(qbl_destroyed.load(), 1);
  EXPECT_EQ(z::live_callback_contexts(), baseline_);
}

TEST_F(Loopback, SessionCloseReleasesEverythingItHolds) {
  std::atomic<int> destroyed{0};
  std::atomic<int> done{0};
  std::mutex m;
  std::vector<z::Query> held;
  auto sub = router_.declare_subscriber("nk/test/close/sub", [p = std::make_shared<Probe>(&destroyed)](z::Sample) {});
  auto qbl =
      router_.declare_queryable("nk/test/close/q", [p = std::make_shared<Probe>(&destroyed), &m, &held](z::Query q) {
        std::lock_guard lock(m);
        held.push_back(std::move(q));
      });
  ASSERT_TRUE(sub.ok() && qbl.ok());
  // A query of the router's own session on its own (held) queryable: pending until close.
  z::GetOptions o;
  o.timeout = 60000ms;
  ASSERT_TRUE(
      router_.get("nk/test/close/q", o, [p = std::make_shared<Probe>(&destroyed)](z::Reply) {}, [&] { ++done; }).ok());
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(m);
    return !held.empty();
  }));
  EXPECT_EQ(z::live_callback_contexts(), baseline_ + 3);
  auto pub = router_.declare_publisher("nk/test/close/pub");
  ASSERT_TRUE(pub.ok());
  // An open session's refusal is not a closed one's.
  auto invalid = router_.put("a//b", as_bytes("x"));
  ASSERT_FALSE(invalid.ok());
  EXPECT_FALSE(invalid.error().is(nk::ErrorKind::Closed));
  EXPECT_FALSE(router_.is_closed());
  ASSERT_TRUE(router_.close().ok());
  EXPECT_TRUE(router_.is_closed());
  EXPECT_TRUE(z::Session().is_closed()) << "an empty session counts as closed";
  EXPECT_EQ(destroyed.load(), 3);
  EXPECT_EQ(done.load(), 1);
  EXPECT_EQ(z::live_callback_contexts(), baseline_);
  // Handles outlive the session harmlessly; operations fail with the layer's text, and the kind
  // Closed tells a caller why.
  const std::vector<std::pair<const char*, std::function<nk::Result<void>()>>> after_close = {
      {"put", [&] { return router_.put("nk/test/close/sub", as_bytes("x")); }},
      {"put with options", [&] { return router_.put("nk/test/close/sub", Bytes(100000, 1), {}); }},
      {"publisher put", [&] { return pub->put(as_bytes("x")); }},
      {"declare publisher", [&] { return nk::Result<void>(router_.declare_publisher("nk/x").error()); }},
      {"declare subscriber",
       [&] { return nk::Result<void>(router_.declare_subscriber("nk/x", [](z::Sample) {}).error()); }},
      {"declare queryable",
       [&] { return nk::Result<void>(router_.declare_queryable("nk/x", [](z::Query) {}).error()); }},
      {"get", [&] { return router_.get("nk/x", {}, nullptr, nullptr); }},
  };
  for (const auto& [name, op] : after_close) {
    SCOPED_TRACE(name);
    auto r = op();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(nk::ErrorKind::Closed)) << r.error().message;
    EXPECT_NE(r.error().message.find("closed"), std::string::npos) << r.error().message;
  }
  EXPECT_TRUE(router_.close().ok());  // twice is harmless
  std::lock_guard lock(m);
  held.clear();
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NK_TEST_SANITIZED_HEAP 1
#endif
#endif
#ifdef NK_TEST_SANITIZED_HEAP
constexpr bool kSanitizedHeap = true;
#else
constexpr bool kSanitizedHeap = false;
#endif

// A session closed while a publisher of it is still declared (a task that owns the publisher lets go
// of it later) must give back what the layer made for it. Zenoh keeps such a session's runtime,
// configuration and transport manager for good (about 14 KB a session) unless the publisher is
// undeclared before the close. Measured with glibc's count of allocated bytes, which sanitizers
// replace.
TEST_F(Loopback, ClosingUnderADeclaredPublisherLeavesNothingBehind) {
  if (kSanitizedHeap) GTEST_SKIP() << "the sanitizer's allocator gives no heap count";
  auto heap = [] {
    malloc_trim(0);
    const struct mallinfo2 m = mallinfo2();
    return static_cast<long>(m.uordblks + m.hblkhd);
  };
  auto cycle = [&] {
    auto session = open_or_die(connect_json5(router_port_));
    ASSERT_TRUE(wait_until([&] { return !session.routers()->empty(); }));
    auto publisher = session.declare_publisher("nk/test/leak");
    ASSERT_TRUE(publisher.ok());
    ASSERT_TRUE(publisher->put(as_bytes("x")).ok());
    ASSERT_TRUE(session.close().ok());
  };  // the publisher goes after the close
  for (int i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(cycle());  // the layer's process-wide state
  constexpr int kCycles = 20;
  const long before = heap();
  for (int i = 0; i < kCycles; ++i) ASSERT_NO_FATAL_FAILURE(cycle());
  // Measured: 14-17 KB a cycle when the session keeps its state, under 3 KB (the layer's caches still
  // settling) when it does not.
  const long per_cycle = (heap() - before) / kCycles;
  EXPECT_LT(per_cycle, 8192) << "each closed session left " << per_cycle << " bytes on the heap";
}

TEST_F(Loopback, SessionClosedFromInsideACallbackDoesNotDeadlock) {
  // Forbidden by the rules, but a last shared handle dropped in a callback must not hang the process:
  // the close then runs on a thread of its own.
  auto inner = std::make_shared<z::Session>(std::move(peer_));
  std::atomic<int> closes{0};
  auto sub = inner->declare_subscriber("nk/test/close-inside", [inner, &closes](z::Sample) mutable {
    if (closes.fetch_add(1) == 0) {
      EXPECT_TRUE(inner->close().ok());
    }
  });
  ASSERT_TRUE(sub.ok());
  auto pub = router_.declare_publisher("nk/test/close-inside");
  ASSERT_TRUE(wait_until([&] { return pub->has_matching_subscribers().value_or(false); }));
  ASSERT_TRUE(pub->put(as_bytes("x")).ok());
  ASSERT_TRUE(wait_until([&] { return closes.load() >= 1; }));
  // The close completes in the background and releases the subscriber's context (which held `inner`).
  ASSERT_TRUE(wait_until([&] { return z::live_callback_contexts() == baseline_; }));
  EXPECT_FALSE(inner->put("nk/test/close-inside", as_bytes("y")).ok());
}

// Holds the last reference to a session: its destruction destroys (closes) the session there.
struct LastOwner {
  std::shared_ptr<z::Session> session;
  std::atomic<bool>* gone;
  LastOwner(std::shared_ptr<z::Session> s, std::atomic<bool>* g) : session(std::move(s)), gone(g) {}
  ~LastOwner() {
    session.reset();
    gone->store(true);
  }
};

TEST_F(Loopback, SessionDestroyedByTheReleaseOfItsOwnCallbackObject) {
  // A ship's callbacks naturally capture the ship, which owns the session: when the layer releases
  // such a callback object (on an undeclaration, or on a query's completion on one of its threads),
  // the session is destroyed from inside that release, which must not wait for itself.
  std::mutex m;
  std::vector<z::Query> held;
  auto qbl = router_.declare_queryable("nk/test/last/*", [&](z::Query q) {
    std::lock_guard lock(m);
    held.push_back(std::move(q));
  });
  ASSERT_TRUE(qbl.ok());
  auto release_held = [&](bool reply) {
    EXPECT_TRUE(wait_until([&] {
      std::lock_guard lock(m);
      return !held.empty();
    }));
    std::lock_guard lock(m);
    for (auto& q : held) {
      if (reply) (void)q.reply(as_bytes("r"));
      q.release();
    }
    held.clear();
  };
  auto get_holding = [&](z::Session& s, const char* key, std::shared_ptr<LastOwner> owner, bool reply) {
    EXPECT_TRUE(wait_until([&] { return s.has_matching_queryables(key).value_or(false); }));
    z::GetOptions o;
    o.timeout = 20000ms;  // completes by the queryable's release, never by the time-out
    EXPECT_TRUE(s.get(key, o, [owner](z::Reply) {}, [] {}).ok());
    return std::function<void()>([&release_held, reply] { release_held(reply); });
  };

  struct Case {
    const char* name;
    // Hands `owner` to a callback object of `s`; returns what makes the layer release that object.
    std::function<std::function<void()>(z::Session& s, std::shared_ptr<LastOwner> owner)> arm;
  };
  const std::vector<Case> cases = {
      {"subscriber undeclared while its callback runs",
       [&](z::Session& s, std::shared_ptr<LastOwner> owner) {
         // The call in flight holds the callback object: undeclared meanwhile, the object is released on
         // the layer's thread once that call returns.
         struct Gate {
           std::atomic<bool> entered{false};
           std::atomic<bool> open{false};
         };
         auto gate = std::make_shared<Gate>();
         auto r = s.declare_subscriber("nk/test/last/sub", [owner, gate](z::Sample) {
           gate->entered = true;
           wait_until([&] { return gate->open.load(); }, 10000ms);
         });
         EXPECT_TRUE(r.ok());
         auto sub = std::make_shared<z::Subscriber>(std::move(*r));
         auto pub = router_.declare_publisher("nk/test/last/sub");
         EXPECT_TRUE(wait_until([&] { return pub->has_matching_subscribers().value_or(false); }));
         EXPECT_TRUE(pub->put(as_bytes("x")).ok());
         EXPECT_TRUE(wait_until([&] { return gate->entered.load(); }));
         return std::function<void()>([sub, gate] {
           std::thread opener([gate] {
             std::this_thread::sleep_for(100ms);  // lets the undeclaration below start waiting for the call
             gate->open = true;
           });
           sub->undeclare();
           opener.join();
         });
       }},
      {"queryable undeclared",
       [](z::Session& s, std::shared_ptr<LastOwner> owner) {
         auto r = s.declare_queryable("nk/test/last/own", [owner](z::Query) {});
         EXPECT_TRUE(r.ok());
         auto q = std::make_shared<z::Queryable>(std::move(*r));
         return std::function<void()>([q] { q->undeclare(); });
       }},
      {"get completed without a reply",
       [&](z::Session& s, std::shared_ptr<LastOwner> owner) {
         return get_holding(s, "nk/test/last/none", std::move(owner), false);
       }},
      {"get completed after a reply",
       [&](z::Session& s, std::shared_ptr<LastOwner> owner) {
         return get_holding(s, "nk/test/last/reply", std::move(owner), true);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> gone{false};
    auto session = std::make_shared<z::Session>(open_or_die(connect_json5(router_port_)));
    auto owner = std::make_shared<LastOwner>(session, &gone);
    auto release = c.arm(*session, owner);
    session.reset();
    owner.reset();  // from here the callback object holds the session's last owner
    std::thread releaser(release);
    if (!wait_until([&] { return gone.load(); }, 10000ms)) {
      releaser.detach();  // deadlocked inside the layer: nothing left to join
      FAIL() << "the session's destruction from its callback's release never returned";
    }
    releaser.join();
    // The close itself finishes in the background and releases what the session still held.
    ASSERT_TRUE(wait_until([&] { return z::live_callback_contexts() == baseline_ + 1; }, 10000ms));
  }
}

TEST_F(Loopback, CallbacksAndTheirReleasesHoldTheMessagingCallbackMark) {
  // Code run by the layer (callback bodies, destructions of callback objects) must not be able to
  // block on the task runtime, which checks this mark.
  std::atomic<int> marked{0};
  std::atomic<int> unmarked{0};
  auto check = [&] { (nk::in_messaging_callback() ? marked : unmarked).fetch_add(1); };
  struct OnDestroy {
    std::function<void()> f;
    explicit OnDestroy(std::function<void()> fn) : f(std::move(fn)) {}
    ~OnDestroy() { f(); }
  };
  auto on_destroy = [&] { return std::make_shared<OnDestroy>(check); };
  std::atomic<int> done{0};
  auto sub = router_.declare_subscriber("nk/test/mark", [&, d = on_destroy()](z::Sample) { check(); });
  auto qbl = router_.declare_queryable("nk/test/mark/q", [&, d = on_destroy()](z::Query q) {
    check();
    (void)q.reply(as_bytes("r"));
  });
  ASSERT_TRUE(sub.ok() && qbl.ok());
  auto pub = peer_.declare_publisher("nk/test/mark");
  ASSERT_TRUE(wait_until([&] { return pub->has_matching_subscribers().value_or(false); }));
  ASSERT_TRUE(pub->put(as_bytes("x")).ok());
  await_queryable("nk/test/mark/q");
  ASSERT_TRUE(peer_
                  .get(
                      "nk/test/mark/q", {}, [&, d = on_destroy()](z::Reply) { check(); },
                      [&] {
                        check();
                        ++done;
                      })
                  .ok());
  ASSERT_TRUE(wait_until([&] { return done.load() == 1 && marked.load() >= 5; }));
  sub->undeclare();
  qbl->undeclare();
  // Bodies: sample, query, reply, completion; destructions: the get's, the subscriber's, the queryable's.
  EXPECT_EQ(marked.load(), 7);
  EXPECT_EQ(unmarked.load(), 0);
  EXPECT_FALSE(nk::in_messaging_callback());
}

TEST_F(Loopback, ExceptionsInCallbacksAreContained) {
  std::atomic<int> calls{0};
  auto sub = router_.declare_subscriber("nk/test/throw", [&](z::Sample) {
    ++calls;
    throw std::runtime_error("boom");
  });
  ASSERT_TRUE(sub.ok());
  auto pub = peer_.declare_publisher("nk/test/throw");
  ASSERT_TRUE(wait_until([&] { return pub->has_matching_subscribers().value_or(false); }));
  ASSERT_TRUE(pub->put(as_bytes("1")).ok());
  ASSERT_TRUE(pub->put(as_bytes("2")).ok());
  ASSERT_TRUE(wait_until([&] { return calls.load() == 2; }));

  auto qbl = router_.declare_queryable("nk/test/throw/q", [](z::Query q) {
    (void)q.reply(as_bytes("before the throw"));
    throw 42;  // the query is still released (final sent) by the wrapper
  });
  ASSERT_TRUE(qbl.ok());
  await_queryable("nk/test/throw/q");
  auto r = get_blocking(peer_, "nk/test/throw/q", {});
  ASSERT_TRUE(r.done);
  ASSERT_EQ(r.replies.size(), 1u);
  EXPECT_EQ(r.replies[0].kind, ReplyKind::Ok);
  EXPECT_LT(r.elapsed, 5000ms);
}

TEST_F(Loopback, AssigningOverAHandleReleasesWhatItHeld) {
  std::atomic<int> destroyed{0};
  auto declare = [&](const char* key) {
    auto r = router_.declare_queryable(key, [p = std::make_shared<Probe>(&destroyed)](z::Query) {});
    EXPECT_TRUE(r.ok());
    return std::move(*r);
  };
  z::Queryable a = declare("nk/test/assign/a");
  a = declare("nk/test/assign/b");
  EXPECT_EQ(destroyed.load(), 1);  // the first one, undeclared by the assignment
  z::Queryable b = std::move(a);
  EXPECT_FALSE(a.valid());  // moved-from is empty
  EXPECT_TRUE(b.valid());
  EXPECT_EQ(destroyed.load(), 1);
  b = z::Queryable();
  EXPECT_EQ(destroyed.load(), 2);
}

TEST(Handles, MovedFromHandlesReportErrors) {
  z::Session s;
  EXPECT_FALSE(s.put("a", as_bytes("x")).ok());
  EXPECT_FALSE(s.declare_publisher("a").ok());
  int done = 0;
  EXPECT_FALSE(s.get("a", {}, nullptr, [&] { ++done; }).ok());
  EXPECT_EQ(done, 1);
  z::Publisher p;
  EXPECT_FALSE(p.put(as_bytes("x")).ok());
  z::Query q;
  EXPECT_FALSE(q.reply(as_bytes("x")).ok());
  EXPECT_FALSE(q.payload().has_value());
}

}  // namespace
