/*
 * Finds how this machine grants a network namespace and builds command lines that enter one. probe
 * tries unshare -n, then unshare -r -n, each running the loopback set-up under sh, keeps the first
 * flags that exit with 0 and otherwise collects every refusal with its output.
 * private_network_support caches that result for the process, and in_fresh_private_network reuses
 * its flags so the set-up runs first and the command then replaces the shell.
 */
#include "nk_testing/netns.hpp"

#include <stdexcept>

#include "nk_testing/child.hpp"

namespace nk_testing {
namespace {

constexpr const char* kSetUp = "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo";

PrivateNetworkSupport probe() {
  PrivateNetworkSupport support;
  // Plain `-n` needs CAP_SYS_ADMIN; `-r -n` asks for an unprivileged user namespace, where allowed.
  for (const std::vector<std::string>& flags : {std::vector<std::string>{"-n"}, std::vector<std::string>{"-r", "-n"}}) {
    std::vector<std::string> argv{"unshare"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.insert(argv.end(), {"sh", "-c", kSetUp});
    std::string spelled = "unshare";
    for (const auto& f : flags) spelled += " " + f;
    try {
      // Standard error is merged into the output so a refusal carries what unshare or ip printed;
      // an attempt still running after 10 s is killed and reported with status -1.
      const ChildRun r = run_child(argv, {.stderr_to = StderrTo::Stdout}, std::chrono::seconds(10));
      if (r.finished && r.exit_code == 0) {
        support.available = true;
        support.unshare_flags = flags;
        // A refusal recorded by the first attempt is dropped when the second succeeds.
        support.refusal.clear();
        return support;
      }
      support.refusal += "`" + spelled + "` refused (status " + std::to_string(r.exit_code) + "): " + r.out;
    } catch (const std::exception& e) {
      support.refusal += "`" + spelled + "` could not start: " + e.what() + "\n";
    }
  }
  return support;
}

}  // namespace

const PrivateNetworkSupport& private_network_support() {
  // Initialised once, thread-safely, so the probing processes start only on the first call.
  static const PrivateNetworkSupport support = probe();
  return support;
}

std::vector<std::string> in_fresh_private_network(const std::vector<std::string>& argv) {
  const PrivateNetworkSupport& support = private_network_support();
  if (!support.available) {
    throw std::runtime_error("nk_testing: this machine refuses a private network namespace: " + support.refusal);
  }
  std::vector<std::string> wrapped{"unshare"};
  wrapped.insert(wrapped.end(), support.unshare_flags.begin(), support.unshare_flags.end());
  // `exec` keeps the process id: stopping the Child stops the program itself.
  wrapped.insert(wrapped.end(), {"sh", "-c", std::string(kSetUp) + " && exec \"$0\" \"$@\""});
  // The command and its arguments follow the script as $0 and $@, quoted there, so {"prog", "a b"}
  // runs prog with the single argument "a b"; with && a failed set-up never runs the command.
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

}  // namespace nk_testing
