/*
 * Runs tcpOwnerUid against a real loopback connection made by the test itself, so the expected uid
 * is the test's own. Lookups that must find nothing alternate with the one that must succeed,
 * since both go through the same kept netlink socket.
 */
#include "platform/linux/SocketOwnerLookup.h"

#include "base/files/Descriptor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qm::platform {
namespace {

// The port of the far end when `peer` is set, else of the socket's own end; IPv4 only.
std::uint16_t portOf(int fd, bool peer) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  auto *raw = reinterpret_cast<sockaddr *>(&address);
  peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length);
  return ntohs(address.sin_port);
}

TEST(SocketOwnerLookup, TheUidOfAConnectedLoopbackSocketsMaker) {
  const files::Descriptor listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int listener = listening.get();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one, which is read back after listen for the client to
  // connect to.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  address.sin_port = htons(portOf(listener, false));
  const files::Descriptor connecting(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int client = connecting.get();
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  // Kept open to the end of the test, so that the connection stays established during the lookups.
  const files::Descriptor acceptedEnd(::accept(listener, nullptr, nullptr));
  ASSERT_TRUE(acceptedEnd);
  const int accepted = acceptedEnd.get();

  // As the proxy sees it: the peer's end is the client's own.
  const std::uint16_t clientPort = portOf(accepted, true);
  const std::uint16_t serverPort = portOf(client, true);
  // 6 is TCP and 17, below, is UDP. The client's end is the local one here.
  SocketOwnerLookup::Endpoints own{6, false, "127.0.0.1", clientPort, "127.0.0.1", serverPort};
  EXPECT_EQ(SocketOwnerLookup::tcpOwnerUid(own), ::getuid());
  struct Miss {
    const char *name;
    SocketOwnerLookup::Endpoints endpoints;
  };
  // The first two differ from the real connection in one value each and are refused by the kernel;
  // the last two return before anything is sent.
  const Miss misses[] = {
      {"no such remote port", {6, false, "127.0.0.1", clientPort, "127.0.0.1", 1}},
      {"no such address", {6, false, "127.0.0.2", clientPort, "127.0.0.1", serverPort}},
      {"UDP", {17, false, "127.0.0.1", clientPort, "127.0.0.1", serverPort}},
      {"not an address", {6, false, "local", clientPort, "127.0.0.1", serverPort}},
  };
  for (const auto &miss : misses) {
    EXPECT_EQ(SocketOwnerLookup::tcpOwnerUid(miss.endpoints), std::nullopt) << miss.name;
    // The lookups share one socket: a miss leaves it answering the next.
    EXPECT_EQ(SocketOwnerLookup::tcpOwnerUid(own), ::getuid()) << miss.name;
  }
}

} // namespace
} // namespace qm::platform
