/*
 * Keeps a table of named entry functions, filled by NK_TESTING_CHILD_ENTRY's static initialisers
 * before main, and runs one when the binary's first argument is --nk_testing_entry=<name>.
 * self_entry_argv builds that command line from self_exe, and run_child_entry looks the name up,
 * runs the entry with the remaining arguments and turns its result or exception into an exit
 * status.
 */
#include "nk_testing/child_entry.hpp"

#include <cstdio>
#include <exception>
#include <map>

namespace nk_testing {
namespace {

constexpr std::string_view kEntryFlag = "--nk_testing_entry=";

std::map<std::string, ChildEntry, std::less<>>& entries() {
  // Built on first use and never freed, so it exists whichever file's static initialiser registers
  // first and outlives them all.
  static auto* map = new std::map<std::string, ChildEntry, std::less<>>();  // used by static initialisers
  return *map;
}

}  // namespace

namespace detail {
// emplace keeps the first function under a repeated name and returns false for the later one.
bool register_child_entry(const char* name, ChildEntry entry) { return entries().emplace(name, entry).second; }
}  // namespace detail

std::vector<std::string> self_entry_argv(std::string_view name, const std::vector<std::string>& args) {
  std::vector<std::string> argv{self_exe(), std::string(kEntryFlag) + std::string(name)};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::optional<int> run_child_entry(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string_view flag = argv[1];
  if (!flag.starts_with(kEntryFlag)) return std::nullopt;
  const std::string_view name = flag.substr(kEntryFlag.size());
  const auto it = entries().find(name);
  if (it == entries().end()) {
    std::fprintf(stderr, "nk_testing: this binary has no child entry \"%.*s\"\n", static_cast<int>(name.size()),
                 name.data());
    return 2;
  }
  try {
    // argv[0] and the flag are dropped: "bin --nk_testing_entry=x a b" calls x with {"a", "b"}; an
    // entry that throws gives status 3.
    return it->second(std::vector<std::string>(argv + 2, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nk_testing: child entry \"%s\" threw: %s\n", it->first.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "nk_testing: child entry \"%s\" threw\n", it->first.c_str());
  }
  return 3;
}

}  // namespace nk_testing
