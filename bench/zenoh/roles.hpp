// The two processes of one benchmark pair, on the binding (nk_zenoh). bench/zenoh/raw/src/main.rs
// plays the same roles directly on the zenoh crate, with the same keys, configurations, QoS and
// line protocol, so that the driver can run either pair unchanged:
//   responder PORT  a router on tcp/127.0.0.1:PORT (multicast scouting and gossip off) with
//                   - a queryable on nk/bench/start: the query's payload announces how many puts
//                     follow; the responder resets its counters and replies (one byte 0x00);
//                   - a subscriber on nk/bench/put counting samples and bytes; when the announced
//                     count has arrived it puts the byte count on nk/bench/done (RealTime, express);
//                   - a queryable on nk/bench/rtt replying one byte 0x00 (the acknowledgement of the
//                     system's data queries) and releasing the query.
//                   Prints "READY" once declared, then runs until it is killed.
//   measurer PORT put SIZE COUNT
//   measurer PORT rtt SIZE ROUNDS
//                   a peer connected to it, with a publisher on nk/bench/put (reliable, congestion
//                   control Block, priority Data). Once the responder's declarations are known it
//                   runs one shape and prints one line:
//                   put: COUNT puts of SIZE bytes, timed from the first put until the responder's
//                        report arrives -> "put SIZE COUNT SECONDS";
//                   rtt: sequential queries carrying SIZE bytes, each timed from the get to its
//                        reply, after one uncounted warm-up query
//                        -> "rtt SIZE ROUNDS MIN MEDIAN P90 P99 MEAN" (microseconds).
// Both die (children.hpp) on any failure.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nk_zenoh_bench {

enum class Shape { Put, Rtt };

// `log_forwarding`: install the binding's log forwarding with a WARN-and-above filter first.
[[noreturn]] void run_responder(int port, bool log_forwarding);
void run_measurer(int port, Shape shape, std::size_t size, std::uint64_t n, bool log_forwarding);

}  // namespace nk_zenoh_bench
