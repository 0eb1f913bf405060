// Entry points a test binary runs in a fresh copy of itself, for what must happen in its own process
// (a logger installed once per process, a ship beside a coordinator). They are plain functions, not
// tests: the binary's tests never list them, so they are never reported as run or skipped.
//
//   NK_TESTING_CHILD_ENTRY(emit_records) {   // `args`: the arguments given to start_self/run_self
//     nk_sea::init_logging();
//     NK_INFO("nk_sea::client", "registered");
//     return 0;                              // the child's exit status
//   }
//   ChildRun r = nk_testing::run_self("emit_records", {}, {.stderr_to = nk_testing::StderrTo::Pipe});
//
// The dispatch happens in nk_testing's main (target nk_testing_main), before GoogleTest starts; a
// binary with its own main calls run_child_entry(argc, argv) first. GoogleTest assertions do not
// work inside an entry: report through the exit status and the outputs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nk_testing/child.hpp"

namespace nk_testing {

using ChildEntry = int (*)(const std::vector<std::string>& args);

namespace detail {
bool register_child_entry(const char* name, ChildEntry entry);
}

// The command line that runs entry `name` of this binary with `args`.
std::vector<std::string> self_entry_argv(std::string_view name, const std::vector<std::string>& args = {});

// Starts entry `name` of this binary as a Child (for children that run beside the test).
inline Child start_self(std::string_view name, const std::vector<std::string>& args = {}, ChildOptions options = {}) {
  return Child(self_entry_argv(name, args), std::move(options));
}
// Runs entry `name` of this binary to its end (see run_child).
inline ChildRun run_self(std::string_view name, const std::vector<std::string>& args = {}, ChildOptions options = {},
                         std::chrono::milliseconds limit = 30s) {
  return run_child(self_entry_argv(name, args), std::move(options), limit);
}

// When argv asks for an entry point: runs it and gives its exit status (2 for an unknown name).
// Otherwise nothing, and the caller goes on with its own main.
std::optional<int> run_child_entry(int argc, char** argv);

}  // namespace nk_testing

#define NK_TESTING_CHILD_ENTRY(name)                                                     \
  static int nk_testing_child_entry_##name(const std::vector<std::string>& args);        \
  [[maybe_unused]] static const bool nk_testing_child_entry_registered_##name =          \
      ::nk_testing::detail::register_child_entry(#name, &nk_testing_child_entry_##name); \
  static int nk_testing_child_entry_##name([[maybe_unused]] const std::vector<std::string>& args)
