// Readings of a running process from /proc, for benchmarks that watch other processes. A process
// that has gone (or a field the kernel does not give) reads as -1.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace nk_bench {

// A "kB" field of /proc/PID/status ("VmRSS", "VmHWM"), in KiB; pid 0 reads this process.
long status_kib(pid_t pid, std::string_view field);

// The user and system CPU seconds the process has used.
double cpu_seconds(pid_t pid);

// The machine's load averages over 1, 5 and 15 minutes, as /proc/loadavg spells them.
std::string load_average();

}  // namespace nk_bench
