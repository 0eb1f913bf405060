// Failure and child processes of the benchmark.
//
// Rules: die() throws Fatal, which main() catches, so that every Child on the way out is stopped by
// its destructor (nk_testing::Child: SIGKILL to its process id, then reaped). A child is also known
// to the stop handlers (install_stop_handlers) while it runs: SIGINT, SIGTERM and SIGHUP kill every
// known child by its pid before the driver ends by the signal. Should the driver be killed outright,
// the kernel kills its children (nk_testing::Child sets PR_SET_PDEATHSIG). Children are started and
// stopped from the main thread only.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "nk_testing/child.hpp"

namespace nk_zenoh_bench {

struct Fatal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws Fatal(what); main() prints "nk_zenoh_bench: <what>" and exits with status 1.
[[noreturn]] void die(const std::string& what);

// Makes SIGINT, SIGTERM and SIGHUP kill every running Child before the driver ends by the signal.
void install_stop_handlers();

// An nk_testing::Child known to the stop handlers until it is stopped.
class Child {
 public:
  Child(std::string name, std::vector<std::string> argv);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  const std::string& name() const noexcept { return name_; }
  // Reads lines until one starts with `prefix` and returns it; dies when none comes within `limit`,
  // saying how the child ended if it did.
  std::string expect_line(std::string_view prefix, std::chrono::milliseconds limit);
  // Dies when the child has ended.
  void check_running();

 private:
  std::string name_;
  nk_testing::Child child_;
};

}  // namespace nk_zenoh_bench
