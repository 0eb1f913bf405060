// ROS1 pieces of the relay benchmarks: a real master (Debian's rosmaster) in the benchmark's
// private network namespace, and a subscriber process that counts what arrives on some topics.
#pragma once

#include <nk_testing/child.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nk_bench::ros1 {

inline constexpr const char* kMasterUri = "http://127.0.0.1:11311";

// The environment of every ROS1 process of a run: the master on 127.0.0.1:11311, ROS's files under
// `home`, the variables of this system's logger and network removed, log level "warn".
nk_testing::ChildOptions ros_options(const std::filesystem::path& home);

// Starts rosmaster with `options` and waits until it answers. Throws std::runtime_error when it
// does not within 20 s.
nk_testing::Child start_master(const nk_testing::ChildOptions& options);

// The body of a subscriber process: subscribes to every topic of `topics` (any message type) and
// prints "ready"; with `progress`, "count N" each time the number received has changed (looked at
// every millisecond) and once more at the end; with `step`, "reached N NS" when the Nth message of a
// multiple of `step` arrived (NS: the steady clock's nanoseconds, the same in every process of the
// machine); last "got COUNT BYTES SECONDS" (SECONDS from the first message to the last). Ends after
// `want` messages, or 5 s after the last one (or `idle_limit`). Returns the exit status.
int subscribe(const std::vector<std::string>& topics, long want, bool progress, long step = 0,
              std::chrono::milliseconds idle_limit = std::chrono::seconds(5));

// The steady clock's time in nanoseconds, comparable across the processes of a machine.
long long steady_ns();

// What a subscriber's "got" line says, read within `limit`; nullopt when none came.
struct Got {
  long count = 0;
  double bytes = 0;
  double seconds = 0;
  double mib_per_s() const { return seconds > 0 ? bytes / (1 << 20) / seconds : 0; }
};
std::optional<Got> result_of(nk_testing::Child& subscriber, std::chrono::milliseconds limit);

}  // namespace nk_bench::ros1
