#include "memory_table.hpp"

#include <nk_bench/proc.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace nk_soak {

MemoryTable::MemoryTable(std::string unit, std::vector<Watched> processes)
    : unit_(std::move(unit)), processes_(std::move(processes)) {}

void MemoryTable::sample(long done) {
  std::vector<long> row;
  for (const auto& p : processes_) row.push_back(nk_bench::status_kib(p.pid, "VmRSS"));
  done_.push_back(done);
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

  const auto warm = static_cast<std::size_t>(
      std::find_if(done_.begin(), done_.end(), [&](long d) { return d >= static_cast<long>(total * kWarmUp); }) -
      done_.begin());
  const std::size_t from = std::min(warm, done_.size() - 1), to = done_.size() - 1;
  bool none = true;
  for (std::size_t c = 0; c < processes_.size(); ++c) {
    const long start = kib_[from][c], end = kib_[to][c];
    long peak = start;
    for (std::size_t i = from; i <= to; ++i) peak = std::max(peak, kib_[i][c]);
    const long growth = end - start;
    const bool ok = start > 0 && end > 0 && growth <= kToleranceKib;
    none = none && ok;
    fmt::print("  {:<12} {:+6} KiB from {} {} to {} ({} -> {} KiB, {:.3f}x; highest {} KiB): {}\n", processes_[c].name,
               growth, done_[from], unit_, done_[to], start, end,
               start > 0 ? static_cast<double>(end) / static_cast<double>(start) : 0.0, peak,
               ok ? "no growth" : "GROWS");
  }
  fmt::print(
      "  (no growth: at most {} KiB more than at the sample after warm-up, the first at or after {:.0f}% of "
      "the run)\n",
      kToleranceKib, kWarmUp * 100);
  return none;
}

}  // namespace nk_soak
