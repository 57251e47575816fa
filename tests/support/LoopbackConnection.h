#pragma once

#include "base/files/Descriptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qm::fakes {

// One TCP connection over 127.0.0.1: the connecting side, the accepted side
// and the listener. Descriptors still held are closed at the end, the
// accepted side first; a test that hands one to code that closes it
// releases it.
struct LoopbackConnection {
  LoopbackConnection() {
    listener.reset(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto *raw = reinterpret_cast<sockaddr *>(&address);
    if (::bind(listener.get(), raw, sizeof address) != 0 || ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), raw, &length) != 0) {
      return;
    }
    port = ntohs(address.sin_port);
    connecting.reset(::socket(AF_INET, SOCK_STREAM, 0));
    if (::connect(connecting.get(), raw, sizeof address) == 0) {
      accepted.reset(::accept(listener.get(), nullptr, nullptr));
    }
  }

  bool ok() const { return accepted.valid(); }

  // Declared in the reverse of the order they are closed in.
  files::Descriptor listener;
  files::Descriptor connecting;
  files::Descriptor accepted;
  unsigned short port = 0;
};

} // namespace qm::fakes
