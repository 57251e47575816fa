#include "daemon/dns/DNSResolver.h"

#include "base/files/Descriptor.h"
#include "base/net/ConnectWithTimeout.h"
#include "base/net/PollUntil.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qm::DNSResolver {
namespace {

bool connectWithTimeout(int fd, const SocketAddress &address, Deadline deadline) {
  return net::connectWithTimeout(fd, reinterpret_cast<const sockaddr *>(&address.storage),
                                 address.length, deadline);
}

// Linux binds a socket to an interface by name; the interface must exist.
bool bindToInterface(int fd, const std::string &interfaceName) {
  if (::if_nametoindex(interfaceName.c_str()) == 0) {
    return false;
  }
  return ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interfaceName.c_str(),
                      static_cast<socklen_t>(interfaceName.size())) == 0;
}

std::optional<Bytes> exchangeTcp(int fd, const Bytes &query, const SocketAddress &address,
                                 Deadline deadline) {
  if (query.size() > 0xFFFF || !connectWithTimeout(fd, address, deadline)) {
    return std::nullopt;
  }
  Bytes framed;
  framed.reserve(query.size() + 2);
  appendUInt16(framed, static_cast<std::uint16_t>(query.size()));
  framed.insert(framed.end(), query.begin(), query.end());
  if (!writeAll(fd, framed, deadline)) {
    return std::nullopt;
  }
  const auto prefix = readExactly(fd, 2, deadline);
  if (!prefix) {
    return std::nullopt;
  }
  const std::size_t length = (static_cast<std::size_t>((*prefix)[0]) << 8) | (*prefix)[1];
  if (length < kHeaderLength) {
    return std::nullopt;
  }
  return readExactly(fd, length, deadline);
}

std::optional<Bytes> exchangeUdp(int fd, const Bytes &query, const SocketAddress &address,
                                 Deadline deadline) {
  if (!connectWithTimeout(fd, address, deadline)) {
    return std::nullopt;
  }
  if (!waitFor(fd, POLLOUT, deadline)) {
    return std::nullopt;
  }
  ssize_t sent;
  do {
    sent = ::send(fd, query.data(), query.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(query.size())) {
    return std::nullopt;
  }
  if (!waitFor(fd, POLLIN, deadline)) {
    return std::nullopt;
  }
  Bytes reply(kUdpReceiveBuffer);
  ssize_t received;
  do {
    received = ::recv(fd, reply.data(), reply.size(), 0);
  } while (received < 0 && errno == EINTR);
  if (received <= 0) {
    return std::nullopt;
  }
  reply.resize(static_cast<std::size_t>(received));
  return reply;
}

// `address` of `family` in the storage every family fits.
template <typename Address> SocketAddress held(const Address &address, int family) {
  SocketAddress out;
  std::memcpy(&out.storage, &address, sizeof address);
  out.length = sizeof address;
  out.family = family;
  return out;
}

} // namespace

std::optional<SocketAddress> socketAddress(const DNSServer &server) {
  sockaddr_in v4{};
  if (::inet_pton(AF_INET, server.address.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(server.port);
    return held(v4, AF_INET);
  }
  std::vector<std::string> parts;
  const std::size_t percent = server.address.find('%');
  for (const std::string &part :
       {server.address.substr(0, percent),
        percent == std::string::npos ? std::string() : server.address.substr(percent + 1)}) {
    if (!part.empty()) {
      parts.push_back(part);
    }
  }
  sockaddr_in6 v6{};
  if (parts.empty() || ::inet_pton(AF_INET6, parts[0].c_str(), &v6.sin6_addr) != 1) {
    return std::nullopt;
  }
  if (parts.size() > 1) {
    const unsigned index = ::if_nametoindex(parts[1].c_str());
    if (index == 0) {
      return std::nullopt;
    }
    v6.sin6_scope_id = index;
  }
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(server.port);
  return held(v6, AF_INET6);
}

std::optional<Bytes> realExchange(const Bytes &query, const DNSServer &server, WireProtocol proto,
                                  double timeoutSeconds) {
  const auto address = socketAddress(server);
  if (!address) {
    return std::nullopt;
  }
  const int type = proto == WireProtocol::tcp ? SOCK_STREAM : SOCK_DGRAM;
  const files::Descriptor socket(::socket(address->family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) {
    return std::nullopt;
  }
  if (server.interfaceName && !bindToInterface(socket.get(), *server.interfaceName)) {
    return std::nullopt;
  }
  const auto timeout = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::max(0.0, timeoutSeconds)));
  const Deadline deadline = Clock::now() + timeout;
  return proto == WireProtocol::tcp ? exchangeTcp(socket.get(), query, *address, deadline)
                                    : exchangeUdp(socket.get(), query, *address, deadline);
}

bool waitFor(int fd, short events, Deadline deadline) {
  const auto revents = net::pollUntil(fd, events, deadline);
  return revents && (*revents & events) != 0;
}

bool writeAll(int fd, ByteView bytes, Deadline deadline) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    if (!waitFor(fd, POLLOUT, deadline)) {
      return false;
    }
    const ssize_t n = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<Bytes> readExactly(int fd, std::size_t count, Deadline deadline) {
  Bytes out(count);
  std::size_t received = 0;
  while (received < count) {
    if (!waitFor(fd, POLLIN, deadline)) {
      return std::nullopt;
    }
    const ssize_t n = ::recv(fd, out.data() + received, count - received, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      continue;
    }
    if (n <= 0) {
      return std::nullopt;
    }
    received += static_cast<std::size_t>(n);
  }
  return out;
}

} // namespace qm::DNSResolver
