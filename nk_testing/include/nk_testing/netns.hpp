// Private network namespaces for tests that open what may not touch the machine's network: the
// messaging layer's default configuration (multicast scouting), listeners on every interface, a
// coordinator with ships. Inside one, only `lo` exists, set up with
//   ip link set lo up; ip link set lo multicast on; ip route add 224.0.0.0/4 dev lo
// so multicast scouting works and nothing leaves the machine.
//
// Two ways in:
// - a whole test body:
//     TEST(Sea, ShipsJoinTheCoordinator) {
//       if (!nk_testing::in_private_network()) return;
//       ...  // runs in a fresh copy of the test binary inside one namespace; every Child it starts
//            // (coordinator, ships) shares that namespace
//     }
// - one command: Child c(nk_testing::in_fresh_private_network({"prog", "arg"}));
// Where the machine refuses a namespace, in_private_network() marks the test skipped with the reason;
// users of in_fresh_private_network() check private_network_support() first.
#pragma once

#include <chrono>
#include <source_location>
#include <string>
#include <vector>

namespace nk_testing {

struct PrivateNetworkSupport {
  bool available = false;
  std::vector<std::string> unshare_flags;  // "-n", or "-r" "-n" where only a user namespace is granted
  std::string refusal;                     // why not, when not available
};

// Probed once per process, by setting up `lo` in a throw-away namespace.
const PrivateNetworkSupport& private_network_support();

// `argv` wrapped to run inside a fresh private network namespace with `lo` set up. Throws
// std::runtime_error when the machine refuses one (check private_network_support() first).
std::vector<std::string> in_fresh_private_network(const std::vector<std::string>& argv);

// In a GoogleTest test (link nk_testing_main): true when the caller is the copy of the test running
// inside its private network namespace, so the body goes on. False in the test process itself,
// once that copy has run (its failures become this test's, with its output) or when the machine
// refuses a namespace (the test is then marked skipped with the reason); the caller returns.
// The copy is killed after `limit`; failures and skips are reported at the caller's line.
bool in_private_network(std::chrono::seconds limit = std::chrono::seconds(120),
                        std::source_location where = std::source_location::current());

}  // namespace nk_testing
