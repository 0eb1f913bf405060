/*
 * Runs `argv` as a child in a fresh private network namespace and copies its standard output line
 * by line as it arrives. A refused namespace, a silent run or a nonzero exit status becomes a
 * std::runtime_error carrying the child's standard error.
 */
#include "nk_bench/private_run.hpp"

#include <nk_testing/child.hpp>
#include <nk_testing/netns.hpp>

#include <cstdio>
#include <stdexcept>

namespace nk_bench {

void run_in_private_network(const std::vector<std::string>& argv, std::chrono::seconds silence) {
  const auto& support = nk_testing::private_network_support();
  if (!support.available) throw std::runtime_error("no private network namespace on this machine: " + support.refusal);
  nk_testing::Child inside(nk_testing::in_fresh_private_network(argv), {.stderr_to = nk_testing::StderrTo::File});
  // The loop ends either at end of output or after `silence` with no line; only the following wait
  // tells the two apart.
  while (auto line = inside.read_line(silence)) {
    std::printf("%s\n", line->c_str());
    std::fflush(stdout);
  }
  const int status = inside.wait_exit(std::chrono::seconds(10));
  // The child ended neither by itself nor within the extra 10 s, so the loop stopped on silence.
  if (status == -1) throw std::runtime_error("the run in the namespace went silent: " + inside.err());
  if (status != 0) {
    throw std::runtime_error("the run in the namespace ended with status " + std::to_string(status) + ": " +
                             inside.err());
  }
}

}  // namespace nk_bench
