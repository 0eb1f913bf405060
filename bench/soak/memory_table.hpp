// Resident memory of some processes sampled along a long run, printed as a table with a verdict per
// process: the growth from the sample after warm-up to the last one, against a tolerance.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace nk_soak {

// A process whose RSS shows no more than this growth from warm-up to the end has no growth. RSS
// moves in whole pages and in the allocator's steps: glibc keeps freed memory in its arenas and
// hands a top chunk back only past its trim threshold (128 KiB and up), one arena per thread that
// allocates, and the messaging layer's buffers settle at the largest burst seen. A leak of 16 bytes
// per exchange over the 90,000 exchanges after warm-up is 1,406 KiB, above this.
inline constexpr long kToleranceKib = 1024;

// The sample after warm-up is the first taken at or after this share of the run.
inline constexpr double kWarmUp = 0.1;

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
  std::vector<std::vector<long>> kib_;  // one row per sample, one column per process
};

}  // namespace nk_soak
