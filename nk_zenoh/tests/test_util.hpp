// Helpers of the binding's tests: loopback configurations on free ports and a blocking query; ports,
// waiting and child processes come from nk_testing.
#pragma once

#include <nk_testing/child.hpp>
#include <nk_testing/port.hpp>
#include <nk_testing/wait.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "nk_zenoh/zenoh.hpp"

namespace nkz_test {

using namespace std::chrono_literals;
namespace z = nk::zenoh;

using nk_testing::Child;
using nk_testing::free_port;
using nk_testing::wait_until;

inline std::string endpoint(int port) { return nk_testing::loopback_endpoint(static_cast<std::uint16_t>(port)); }

// A router listening on 127.0.0.1:port, multicast scouting and gossip off. `scouting/delay` 0: a
// router otherwise sleeps 500 ms in its opening, waiting for scouting that is off anyway.
inline std::string router_json5(int port) {
  return "{mode:\"router\",scouting:{delay:0,multicast:{enabled:false},gossip:{enabled:false}},listen:{endpoints:[\"" +
         endpoint(port) + "\"]}}";
}

// A peer (or client) connecting to 127.0.0.1:port, multicast scouting off, listening nowhere (a
// peer's default would listen on every interface). The opening returns once the connection is made
// (a peer waits up to `scouting/delay` for it; 200 ms here).
inline std::string connect_json5(int port, std::string_view mode = "peer") {
  return "{mode:\"" + std::string(mode) +
         "\",scouting:{delay:200,multicast:{enabled:false},gossip:{enabled:false}},listen:{endpoints:[]},"
         "connect:{endpoints:[\"" +
         endpoint(port) + "\"]}}";
}

inline z::Session open_or_die(const std::string& json5) {
  auto cfg = z::Config::from_json5(json5);
  if (!cfg) throw std::runtime_error("config: " + cfg.error().message);
  auto s = z::Session::open(std::move(*cfg));
  if (!s) throw std::runtime_error("open: " + s.error().message);
  return std::move(*s);
}

// The replies of one query, collected until on_done.
struct GetResult {
  std::optional<nk::Error> error;  // get() itself failed
  std::vector<z::Reply> replies;
  bool done = false;  // on_done ran
  int done_calls = 0;
  std::chrono::milliseconds elapsed{0};
};

inline GetResult get_blocking(const z::Session& s, std::string_view key, const z::GetOptions& options,
                              std::chrono::milliseconds limit = 10000ms) {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::vector<z::Reply> replies;
    int done = 0;
  };
  auto shared = std::make_shared<Shared>();
  auto t0 = std::chrono::steady_clock::now();
  auto r = s.get(
      key, options,
      [shared](z::Reply reply) {
        std::lock_guard lock(shared->m);
        shared->replies.push_back(std::move(reply));
      },
      [shared] {
        std::lock_guard lock(shared->m);
        shared->done++;
        shared->cv.notify_all();
      });
  GetResult out;
  if (!r) out.error = r.error();
  std::unique_lock lock(shared->m);
  shared->cv.wait_for(lock, limit, [&] { return shared->done > 0; });
  out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  out.replies = shared->replies;
  out.done = shared->done > 0;
  out.done_calls = shared->done;
  return out;
}

}  // namespace nkz_test
