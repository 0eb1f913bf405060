/*
 * Checks that the port free_port returns can be bound and listened on at once, and how
 * loopback_endpoint formats it.
 */
#include "nk_testing/port.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nk_testing {
namespace {

TEST(FreePort, CanBeListenedOnAtOnce) {
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // The bind succeeds because free_port closed its own socket before returning the port.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << port;
  EXPECT_EQ(::listen(fd, 1), 0);
  ::close(fd);
  EXPECT_EQ(loopback_endpoint(port), "tcp/127.0.0.1:" + std::to_string(port));
}

}  // namespace
}  // namespace nk_testing
