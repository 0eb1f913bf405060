// A free TCP port on 127.0.0.1, for tests and benchmarks that must never assume a fixed port.
// The port was free when picked; another process may take it before the caller binds it, which on a
// test machine is rare enough that callers do not retry.
#pragma once

#include <cstdint>
#include <string>

namespace nk_testing {

// The kernel's pick for port 0 on 127.0.0.1. Throws std::runtime_error when no socket can be bound.
std::uint16_t free_port();

// "tcp/127.0.0.1:<port>", the messaging layer's spelling of a loopback endpoint.
std::string loopback_endpoint(std::uint16_t port);

}  // namespace nk_testing
