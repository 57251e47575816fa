/*
 * Exercises the connect against real sockets: loopback TCP for success, refusal and an expired
 * deadline, and a Unix socket for the full queue. LoopbackPort supplies the TCP servers. The queue
 * test needs a second thread, because the connect has to be waiting while the server accepts.
 */
#include "base/net/ConnectWithTimeout.h"

#include "base/files/Descriptor.h"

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
#include <utility>
#include <vector>

namespace qm::net {
namespace {

using files::Descriptor;

// A bound loopback socket; listening or not.
struct LoopbackPort {
  // The port is left 0 for the bind, so the kernel picks a free one, and getsockname writes it
  // back into the address that clients use.
  explicit LoopbackPort(bool listening) {
    socket.reset(::socket(AF_INET, SOCK_STREAM, 0));
    const int fd = socket.get();
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    if (listening) {
      ::listen(fd, 4);
    }
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
  }
  const sockaddr *raw() const { return reinterpret_cast<const sockaddr *>(&address); }

  Descriptor socket;
  sockaddr_in address{};
};

TEST(ConnectWithTimeout, ConnectsAndRestoresTheSocketsFlags) {
  for (const bool startNonBlocking : {false, true}) {
    LoopbackPort server(true);
    const Descriptor client(
        ::socket(AF_INET, SOCK_STREAM | (startNonBlocking ? SOCK_NONBLOCK : 0), 0));
    EXPECT_TRUE(connectWithTimeout(client.get(), server.raw(), sizeof server.address, 2.0));
    // Checked for both kinds of socket, since the flags must return to what they were and not
    // simply to blocking.
    EXPECT_EQ((::fcntl(client.get(), F_GETFL) & O_NONBLOCK) != 0, startNonBlocking);
  }
}

TEST(ConnectWithTimeout, RefusedAndExpiredAttemptsFail) {
  // Bound but not listening: the port is held, so no other server can answer there and the connect
  // is refused.
  LoopbackPort closed(false);
  Descriptor client(::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_FALSE(connectWithTimeout(client.get(), closed.raw(), sizeof closed.address, 2.0));

  LoopbackPort server(true);
  // A fresh socket, as the failed attempt may have left the old one non-blocking.
  client.reset(::socket(AF_INET, SOCK_STREAM, 0));
  // A deadline already passed still lets an immediate success through, but
  // never waits.
  const bool connected = connectWithTimeout(client.get(), server.raw(), sizeof server.address,
                                            std::chrono::steady_clock::time_point{});
  const int flags = ::fcntl(client.get(), F_GETFL);
  // Either outcome is accepted, but it must agree with the flags: blocking again after success,
  // still non-blocking after failure.
  EXPECT_EQ(connected, (flags & O_NONBLOCK) == 0);
  client.reset();
}

// A local socket whose queue of pending connections is full answers EAGAIN
// at once; once its server accepts one, the waiting client gets in.
TEST(ConnectWithTimeout, ALocalSocketWithAFullQueueIsTriedAgainBriefly) {
  char folder[] = "/tmp/qm-busy-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = std::string(folder) + "/s";
  // The extra byte copies the terminating null.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const auto *raw = reinterpret_cast<const sockaddr *>(&address);
  Descriptor server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(server.get(), raw, sizeof address), 0);
  ASSERT_EQ(::listen(server.get(), 1), 0);
  std::vector<Descriptor> queued;
  // Connects until the queue is full instead of assuming how many the backlog of 1 admits. The
  // sockets are non-blocking, so the one too many gets EAGAIN rather than waiting.
  for (;;) {
    Descriptor waiting(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (::connect(waiting.get(), raw, sizeof address) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
    queued.push_back(std::move(waiting));
  }
  std::atomic<bool> connected{false};
  std::atomic<bool> started{false};
  std::thread client([&] {
    const Descriptor client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    started = true;
    // Despite the 5 s allowed here, the retries on a full queue end after busyRetrySeconds, so the
    // accept below has to come within that second.
    connected = connectWithTimeout(client.get(), raw, sizeof address, 5.0);
  });
  while (!started) {
    std::this_thread::yield();
  }
  // Let the client meet the full queue before there is room.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Taking one connection off the queue makes the room that the client's next try finds.
  Descriptor accepted(::accept(server.get(), nullptr, nullptr));
  client.join();
  EXPECT_TRUE(connected);
  accepted.reset();
  queued.clear();
  server.reset();
  ::unlink(path.c_str());
  ::rmdir(folder);
}

} // namespace
} // namespace qm::net
