// Resident memory of some processes sampled along a long run, printed as a table with a verdict per
// process.
//
// The growth shown is the last sample's RSS against the sample after warm-up. The verdict compares
// floors instead: the lowest sample of the last quarter of the samples after warm-up against the
// lowest of their first quarter. A sample taken while a large message is in flight, or before the
// allocator has handed a burst back, lifts one sample and not the floor; a leak lifts the floor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace nk_soak {

// A process whose floor rises by no more than this has no growth. RSS moves in whole pages and in
// the allocator's steps: glibc keeps freed memory in its arenas and hands a top chunk back only past
// its trim threshold (128 KiB and up), one arena per thread that allocates, and the messaging
// layer's buffers settle at the largest burst seen. A leak of 16 bytes per exchange raises the
// floor by 900 to 1,400 KiB between the two quarters of a 100,000 run; the leaks this is for are
// larger.
inline constexpr long kToleranceKib = 1024;

// The sample after warm-up is the first taken at or after this share of the run and this long
// after the first sample. The messaging layer keeps a timer task for every query until the query's
// timeout (10 s for a rat exchange) has passed, answered or not: memory climbs for that long
// before it levels off.
inline constexpr double kWarmUp = 0.1;
inline constexpr std::chrono::seconds kWarmUpTime{15};

struct Watched {
  std::string name;
  pid_t pid;
};

class MemoryTable {
 public:
  // `unit` names what the run counts ("exchanges", "messages").
  MemoryTable(std::string unit, std::vector<Watched> processes);

  // Reads every process's VmRSS now, as the sample at `done` units into the run.
  void sample(long done);

  // Prints the table and one verdict line per process, for a run of `total` units. True when no
  // process grew past the tolerance.
  bool print(long total) const;

 private:
  std::string unit_;
  std::vector<Watched> processes_;
  std::vector<long> done_;
  std::vector<std::chrono::steady_clock::time_point> when_;
  std::vector<std::vector<long>> kib_;  // one row per sample, one column per process
};

}  // namespace nk_soak
