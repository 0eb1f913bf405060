// Durations as log and error texts write them: 2.8s, 15s, 800ms, 0ns.
#pragma once

#include <chrono>
#include <string>

namespace nk_sea {

// Whole seconds with the shortest decimal fraction and "s" from one second up; below that
// milliseconds (with a fraction when there is one) and "ms"; zero is "0ns".
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace nk_sea
