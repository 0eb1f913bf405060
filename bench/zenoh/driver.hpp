// The benchmark driver: starts a responder on the binding and one on the zenoh crate directly (the
// raw program), both running for the whole benchmark, and for each run a fresh measurer of the same
// side (roles.hpp). It runs the same shapes on both sides in alternation and prints, per payload
// size, each side's rate and the binding/raw ratio for put throughput and query round trip.
//
// For each shape and size a pilot run on each side (not counted) sets the count, so that the faster
// side's run lasts about the target time (2.5 s for puts, 1.5 s for round trips); every round then
// runs the binding and the raw side with that same count, in an order that swaps each round so that
// a change in the machine's load falls on both. A ratio is the median over rounds of that round's
// binding/raw rate ratio; rates are medians over rounds.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace nk_zenoh_bench {

struct DriverOptions {
  std::vector<std::size_t> sizes;
  int rounds = 5;
  bool quick = false;           // shorter runs and three rounds: a smoke test, not a measurement
  bool log_forwarding = false;  // the binding's processes install log forwarding
  bool verbose = false;         // every run's result line on stderr
  std::string self;             // this executable, started again for the binding's roles
  std::string raw;              // the raw program; empty: the binding alone
};

int run_driver(const DriverOptions& options);

}  // namespace nk_zenoh_bench
