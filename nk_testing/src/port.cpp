/*
 * Asks the kernel for an unused loopback TCP port and formats a loopback endpoint string from a
 * port number.
 */
#include "nk_testing/port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace nk_testing {

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("free_port: socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // Binding port 0 lets the kernel choose the port, and getsockname writes the chosen one back
  // into addr.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, because close could change errno before the message is built.
    const int e = errno;
    ::close(fd);
    throw std::runtime_error(std::string("free_port: cannot bind 127.0.0.1:0: ") + std::strerror(e));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string loopback_endpoint(std::uint16_t port) { return "tcp/127.0.0.1:" + std::to_string(port); }

}  // namespace nk_testing
