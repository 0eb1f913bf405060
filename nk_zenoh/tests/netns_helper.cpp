// Runs inside a private network namespace (started by netns_test.cpp through `unshare -n`, with lo
// up, multicast on and a route for 224.0.0.0/4 on lo). Checks the layer's default configuration:
//   1. two sessions opened with the default configuration find each other by multicast scouting and
//      exchange a sample;
//   2. a router on the network router template of the system (listen tcp/0.0.0.0:7447, multicast and
//      gossip on) is found by a default-configuration session, which reaches a queryable on it.
// Prints one line per step ("ok ..." or "FAIL ...") and exits 0 when all steps pass.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "test_util.hpp"

namespace {

using namespace nkz_test;

int fail(const std::string& what) {
  std::printf("FAIL %s\n", what.c_str());
  std::fflush(stdout);
  return 1;
}

z::Config default_config() {
  // As the system opens every session: the layer's default, shared memory off.
  auto cfg = z::Config::default_config();
  (void)cfg.insert_json5("transport/shared_memory/enabled", "false");
  (void)cfg.insert_json5("transport/shared_memory/transport_optimization/enabled", "false");
  return cfg;
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  for (const auto& x : ids) {
    if (x == id) return true;
  }
  return false;
}

int two_default_peers() {
  auto a = z::Session::open(default_config());
  if (!a) return fail("open default session A: " + a.error().message);
  auto b = z::Session::open(default_config());
  if (!b) return fail("open default session B: " + b.error().message);
  if (!wait_until([&] { return contains(a->peers().value_or({}), b->zid()); }, 10000ms)) {
    return fail("session A never found session B by scouting");
  }
  std::printf("ok default sessions found each other (%s, %s)\n", a->zid().c_str(), b->zid().c_str());
  std::atomic<int> got{0};
  auto sub = b->declare_subscriber("nk/netns/hello", [&](z::Sample s) {
    if (z::as_text(s.payload) == "hello") ++got;
  });
  if (!sub) return fail("subscriber: " + sub.error().message);
  auto pub = a->declare_publisher("nk/netns/hello");
  if (!pub) return fail("publisher: " + pub.error().message);
  if (!wait_until([&] { return pub->has_matching_subscribers().value_or(false); }, 10000ms)) {
    return fail("publisher never matched the subscriber");
  }
  if (auto r = pub->put(z::as_bytes("hello")); !r) return fail("put: " + r.error().message);
  if (!wait_until([&] { return got.load() > 0; }, 10000ms)) return fail("the sample never arrived");
  std::printf("ok sample exchanged between default sessions\n");
  return 0;
}

int router_template_and_default_peer() {
  auto rcfg = z::Config::from_json5(
      "{mode:\"router\",scouting:{multicast:{enabled:true},gossip:{enabled:true}},listen:{endpoints:[\"tcp/"
      "0.0.0.0:7447\"]}}");
  if (!rcfg) return fail("router template: " + rcfg.error().message);
  auto router = z::Session::open(std::move(*rcfg));
  if (!router) return fail("open router: " + router.error().message);
  auto qbl = router->declare_queryable("nk/netns/ping", [](z::Query q) { (void)q.reply(z::as_bytes("pong")); });
  if (!qbl) return fail("queryable: " + qbl.error().message);
  auto peer = z::Session::open(default_config());
  if (!peer) return fail("open default session: " + peer.error().message);
  if (!wait_until([&] { return contains(peer->routers().value_or({}), router->zid()); }, 10000ms)) {
    return fail("the default session never found the router by scouting");
  }
  std::printf("ok default session found the router on tcp/0.0.0.0:7447\n");
  if (!wait_until([&] { return peer->has_matching_queryables("nk/netns/ping").value_or(false); }, 10000ms)) {
    return fail("the router's queryable never became known");
  }
  auto r = get_blocking(*peer, "nk/netns/ping", {});
  if (r.error) return fail("get: " + r.error->message);
  if (r.replies.size() != 1 || !r.replies[0].ok() || z::as_text(r.replies[0].payload) != "pong") {
    return fail("no pong from the router's queryable");
  }
  std::printf("ok query answered through the router\n");
  return 0;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (int rc = two_default_peers(); rc != 0) return rc;
  if (int rc = router_template_and_default_peer(); rc != 0) return rc;
  std::printf("ALL OK\n");
  return 0;
}
