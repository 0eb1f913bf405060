// The outer half of a benchmark that runs its processes in a private network namespace: the
// benchmark starts itself again in a fresh namespace (only lo up) and that copy starts the rest.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace nk_bench {

// Runs `argv` in a fresh private network namespace and copies its standard output to ours line by
// line as it comes; its standard error is captured. Throws std::runtime_error when the machine
// refuses a namespace, when the run prints nothing for `silence`, or when it ends with a status
// other than 0 (the message then carries its standard error).
void run_in_private_network(const std::vector<std::string>& argv, std::chrono::seconds silence);

}  // namespace nk_bench
