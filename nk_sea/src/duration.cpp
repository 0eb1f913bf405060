/*
 * Formats a duration for messages; negative values are clamped to zero. decimal() writes the whole
 * units plus the remainder as a fraction with trailing zeros trimmed.
 */
#include "duration.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace nk_sea {

namespace {

// `whole` units and `frac` parts of `scale`, the fraction without trailing zeros.
std::string decimal(std::uint64_t whole, std::uint64_t frac, std::uint64_t scale, const char* unit) {
  if (frac == 0) return fmt::format("{}{}", whole, unit);
  int digits = 0;
  // The number of digits is the count of tens in scale, so frac is zero-padded to its true decimal
  // places. For 2.8s: whole 2, frac 800000000 at 9 digits, trimmed to "8", giving "2.8s".
  for (std::uint64_t s = scale; s > 1; s /= 10) ++digits;
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return fmt::format("{}.{}{}", whole, f, unit);
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  if (ns == 0) return "0ns";
  constexpr std::uint64_t kSecond = 1'000'000'000;
  constexpr std::uint64_t kMilli = 1'000'000;
  if (ns >= kSecond) return decimal(ns / kSecond, ns % kSecond, kSecond, "s");
  // Below one second, 1500ns gives 0 and 1500 at 6 digits: "001500" is trimmed to "0015", giving
  // "0.0015ms".
  return decimal(ns / kMilli, ns % kMilli, kMilli, "ms");
}

}  // namespace nk_sea
