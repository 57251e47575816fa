/*
 * Sends one DNS query datagram to a numeric address and waits for one datagram back, blocking the
 * calling thread. The address text picks the socket family, poll bounds the wait, and a single
 * recv takes the reply. A step that fails gives no value, and the query is not sent again.
 */
#include "platform/linux/UdpDnsExchange.h"

#include "base/files/Descriptor.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace qm::platform {

std::optional<dns::Bytes> exchangeUdpDns(const std::string &address, std::uint16_t port,
                                         dns::ByteView query, int timeoutMs) {
  sockaddr_storage where{};
  socklen_t length = 0;
  auto &in4 = reinterpret_cast<sockaddr_in &>(where);
  auto &in6 = reinterpret_cast<sockaddr_in6 &>(where);
  if (::inet_pton(AF_INET, address.c_str(), &in4.sin_addr) == 1) {
    in4.sin_family = AF_INET;
    in4.sin_port = htons(port);
    length = sizeof in4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    length = sizeof in6;
  } else {
    return std::nullopt;
  }
  const files::Descriptor socket(::socket(where.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) {
    return std::nullopt;
  }
  const int fd = socket.get();
  // Connected: only the server's datagrams are read.
  if (::connect(fd, reinterpret_cast<sockaddr *>(&where), length) != 0 ||
      ::send(fd, query.data(), query.size(), 0) != static_cast<ssize_t>(query.size())) {
    return std::nullopt;
  }
  pollfd readable{fd, POLLIN, 0};
  int ready = 0;
  while ((ready = ::poll(&readable, 1, timeoutMs)) < 0 && errno == EINTR) {
  }
  if (ready <= 0) {
    return std::nullopt;
  }
  // 65535 is the largest length a UDP header can state, so no reply is cut short.
  dns::Bytes reply(65535);
  const ssize_t got = ::recv(fd, reply.data(), reply.size(), 0);
  // An empty datagram also counts as no reply. On a connected socket a refused port shows up here
  // as an error.
  if (got <= 0) {
    return std::nullopt;
  }
  reply.resize(static_cast<std::size_t>(got));
  return reply;
}

} // namespace qm::platform
