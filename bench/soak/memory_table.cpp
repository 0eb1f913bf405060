/*
 * Collects one VmRSS reading per watched process on each sample() call and, from print(), renders
 * them as a table plus a growth verdict per process. Call sample() along the run, then print()
 * once with the run's total. Each sample is a count done, a time and one row of KiB values, with
 * one column per process in the order given. The verdict compares the lowest reading of the last
 * quarter after warm-up with the lowest of the first quarter.
 */
#include "memory_table.hpp"

#include <nk_bench/proc.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace nk_soak {

MemoryTable::MemoryTable(std::string unit, std::vector<Watched> processes)
    : unit_(std::move(unit)), processes_(std::move(processes)) {}

// Each call appends to done_, when_ and kib_ together, so index i in all three is the same sample.
void MemoryTable::sample(long done) {
  std::vector<long> row;
  for (const auto& p : processes_) row.push_back(nk_bench::status_kib(p.pid, "VmRSS"));
  done_.push_back(done);
  when_.push_back(std::chrono::steady_clock::now());
  kib_.push_back(std::move(row));
}

bool MemoryTable::print(long total) const {
  const int width = static_cast<int>(std::max<std::size_t>(unit_.size(), 9));
  std::string head = fmt::format("  {:>{}}", unit_, width);
  for (const auto& p : processes_) head += fmt::format("  {:>14}", p.name + " KiB");
  fmt::print("{}\n", head);
  for (std::size_t i = 0; i < done_.size(); ++i) {
    std::string line = fmt::format("  {:>{}}", done_[i], width);
    for (const long kib : kib_[i]) line += fmt::format("  {:>14}", kib);
    fmt::print("{}\n", line);
  }
  if (done_.empty()) return false;

  // Warm-up must meet both conditions: for a total of 100,000 the sample needs done >= 10,000 and
  // must be at least 15 s after the first sample.
  std::size_t warm = 0;
  while (warm < done_.size() &&
         (done_[warm] < static_cast<long>(total * kWarmUp) || when_[warm] - when_.front() < kWarmUpTime)) {
    ++warm;
  }
  if (warm >= done_.size() - 1) {
    fmt::print(
        "  (the run ended within its warm-up of {} s: the figures below include the climb to the level "
        "where memory settles)\n",
        kWarmUpTime.count());
    // Falling back to the second sample keeps a comparison. With a single sample, from and to both
    // become 0.
    warm = 1;
  }
  const std::size_t from = std::min(warm, done_.size() - 1), to = done_.size() - 1;
  // The first and the last quarter of the samples after warm-up (one sample at least each).
  const std::size_t quarter = std::max<std::size_t>(1, (to - from + 1) / 4);
  bool none = true;
  for (std::size_t c = 0; c < processes_.size(); ++c) {
    auto lowest = [&](std::size_t first, std::size_t last) {
      long low = kib_[first][c];
      for (std::size_t i = first; i <= last; ++i) low = std::min(low, kib_[i][c]);
      return low;
    };
    const long start = kib_[from][c], end = kib_[to][c];
    long peak = start;
    for (std::size_t i = from; i <= to; ++i) peak = std::max(peak, kib_[i][c]);
    const long floor = lowest(to + 1 - quarter, to) - lowest(from, from + quarter - 1);
    // A start or end reading of zero or less fails the process, whatever its floor.
    const bool ok = start > 0 && end > 0 && floor <= kToleranceKib;
    none = none && ok;
    fmt::print("  {:<12} {:+7} KiB from {} {} to {} ({} -> {} KiB, {:.3f}x; highest {} KiB); floor {:+7} KiB: {}\n",
               processes_[c].name, end - start, done_[from], unit_, done_[to], start, end,
               start > 0 ? static_cast<double>(end) / static_cast<double>(start) : 0.0, peak, floor,
               ok ? "no growth" : "GROWS");
  }
  fmt::print(
      "  (warm-up: the first {:.0f}% of the run, {} s at least; floor: the lowest sample of the last quarter of the "
      "samples after warm-up against the lowest of the first; no growth: a floor at most {} KiB higher)\n",
      kWarmUp * 100, kWarmUpTime.count(), kToleranceKib);
  return none;
}

}  // namespace nk_soak
