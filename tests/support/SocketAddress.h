#pragma once

// An IPv4 or IPv6 socket address written as text, its family read from the
// text: an IPv6 address has a colon, and is written without brackets.

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

namespace qm::testing {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  // `scope`: the link an IPv6 link-local or multicast address is on.
  static SocketAddress of(const std::string &address, std::uint16_t port, unsigned scope = 0) {
    SocketAddress at;
    if (address.find(':') != std::string::npos) {
      auto &in6 = reinterpret_cast<sockaddr_in6 &>(at.storage);
      in6.sin6_family = AF_INET6;
      in6.sin6_port = htons(port);
      in6.sin6_scope_id = scope;
      ::inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr);
      at.length = sizeof in6;
    } else {
      auto &in4 = reinterpret_cast<sockaddr_in &>(at.storage);
      in4.sin_family = AF_INET;
      in4.sin_port = htons(port);
      ::inet_pton(AF_INET, address.c_str(), &in4.sin_addr);
      at.length = sizeof in4;
    }
    return at;
  }

  int family() const { return storage.ss_family; }
  const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&storage); }
};

} // namespace qm::testing
