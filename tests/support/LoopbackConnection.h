#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qm::fakes {

// One TCP connection over 127.0.0.1: the connecting side, the accepted side
// and the listener. Descriptors still held are closed at the end; a test that
// hands one to code that closes it sets it to -1.
struct LoopbackConnection {
  LoopbackConnection() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto *raw = reinterpret_cast<sockaddr *>(&address);
    if (::bind(listener, raw, sizeof address) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, raw, &length) != 0) {
      return;
    }
    port = ntohs(address.sin_port);
    connecting = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(connecting, raw, sizeof address) == 0) {
      accepted = ::accept(listener, nullptr, nullptr);
    }
  }
  ~LoopbackConnection() {
    for (const int fd : {accepted, connecting, listener}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  LoopbackConnection(const LoopbackConnection &) = delete;
  LoopbackConnection &operator=(const LoopbackConnection &) = delete;

  bool ok() const { return accepted >= 0; }

  int listener = -1;
  int connecting = -1;
  int accepted = -1;
  unsigned short port = 0;
};

} // namespace qm::fakes
