#include "base/net/ConnectWithTimeout.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

namespace qm::net {
namespace {

// A bound loopback socket; listening or not.
struct LoopbackPort {
  explicit LoopbackPort(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    if (listening) {
      ::listen(fd, 4);
    }
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
  }
  ~LoopbackPort() { ::close(fd); }
  const sockaddr *raw() const { return reinterpret_cast<const sockaddr *>(&address); }

  int fd = -1;
  sockaddr_in address{};
};

TEST(ConnectWithTimeout, ConnectsAndRestoresTheSocketsFlags) {
  for (const bool startNonBlocking : {false, true}) {
    LoopbackPort server(true);
    const int fd = ::socket(AF_INET, SOCK_STREAM | (startNonBlocking ? SOCK_NONBLOCK : 0), 0);
    EXPECT_TRUE(connectWithTimeout(fd, server.raw(), sizeof server.address, 2.0));
    EXPECT_EQ((::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, startNonBlocking);
    ::close(fd);
  }
}

TEST(ConnectWithTimeout, RefusedAndExpiredAttemptsFail) {
  LoopbackPort closed(false);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_FALSE(connectWithTimeout(fd, closed.raw(), sizeof closed.address, 2.0));
  ::close(fd);

  LoopbackPort server(true);
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A deadline already passed still lets an immediate success through, but
  // never waits.
  const bool connected = connectWithTimeout(fd, server.raw(), sizeof server.address,
                                            std::chrono::steady_clock::time_point{});
  const int flags = ::fcntl(fd, F_GETFL);
  EXPECT_EQ(connected, (flags & O_NONBLOCK) == 0);
  ::close(fd);
}

} // namespace
} // namespace qm::net
