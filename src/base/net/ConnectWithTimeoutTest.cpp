#include "base/net/ConnectWithTimeout.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

// A local socket whose queue of pending connections is full answers EAGAIN
// at once; once its server accepts one, the waiting client gets in.
TEST(ConnectWithTimeout, ALocalSocketWithAFullQueueIsTriedAgainBriefly) {
  char folder[] = "/tmp/qm-busy-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = std::string(folder) + "/s";
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const auto *raw = reinterpret_cast<const sockaddr *>(&address);
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(server, raw, sizeof address), 0);
  ASSERT_EQ(::listen(server, 1), 0);
  std::vector<int> queued;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (::connect(fd, raw, sizeof address) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  std::atomic<bool> connected{false};
  std::atomic<bool> started{false};
  std::thread client([&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    started = true;
    connected = connectWithTimeout(fd, raw, sizeof address, 5.0);
    ::close(fd);
  });
  while (!started) {
    std::this_thread::yield();
  }
  // Let the client meet the full queue before there is room.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int accepted = ::accept(server, nullptr, nullptr);
  client.join();
  EXPECT_TRUE(connected);
  ::close(accepted);
  for (const int fd : queued) {
    ::close(fd);
  }
  ::close(server);
  ::unlink(path.c_str());
  ::rmdir(folder);
}

} // namespace
} // namespace qm::net
