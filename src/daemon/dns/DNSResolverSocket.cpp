#include "daemon/dns/DNSResolver.h"

#include "base/crypto/Random.h"
#include "base/files/Descriptor.h"
#include "base/net/ConnectWithTimeout.h"
#include "base/net/EphemeralPorts.h"
#include "base/net/PollUntil.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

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

// Over a socket already connected to the server. A socket used before may
// still get a late reply to an earlier query, which is not this one's
// answer: with `skipOtherIds`, the exchange waits on for the query's id. A
// fresh socket takes the first reply, so a server that answers with a wrong
// id is left for the next at once.
std::optional<Bytes> exchangeUdp(int fd, const Bytes &query, Deadline deadline, bool skipOtherIds) {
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
  Bytes reply(kUdpReceiveBuffer);
  for (;;) {
    if (!waitFor(fd, POLLIN, deadline)) {
      return std::nullopt;
    }
    ssize_t received;
    do {
      received = ::recv(fd, reply.data(), reply.size(), 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      continue;
    }
    if (received <= 0) {
      return std::nullopt;
    }
    const bool ownId =
        received >= 2 && query.size() >= 2 && reply[0] == query[0] && reply[1] == query[1];
    if (ownId || !skipOtherIds) {
      reply.resize(static_cast<std::size_t>(received));
      return reply;
    }
  }
}

// `address` of `family` in the storage every family fits.
template <typename Address> SocketAddress held(const Address &address, int family) {
  SocketAddress out;
  std::memcpy(&out.storage, &address, sizeof address);
  out.length = sizeof address;
  out.family = family;
  return out;
}

Deadline deadlineIn(double timeoutSeconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(std::max(0.0, timeoutSeconds)));
}

// The errors of a connect that found no local port to bind.
bool noPortLeft(int error) {
  return error == EAGAIN || error == EADDRNOTAVAIL || error == EADDRINUSE;
}

// The kept sockets of one family, lent out one exchange at a time, the one
// idle longest first. Each is bound to a port of the daemon's choosing: a
// port the kernel picked would go back to the pool when the socket is
// disconnected after its exchange, and in the next shortage the socket
// would have none.
class KeptSockets {
public:
  explicit KeptSockets(int family) : family_(family) {}

  std::size_t keep() {
    std::lock_guard lock(mutex_);
    fillLocked();
    return made_;
  }

  std::size_t made() {
    std::lock_guard lock(mutex_);
    return made_;
  }

  // Those not made at start (every port was taken then) are tried again
  // now and then, as long as the process lives.
  std::optional<files::Descriptor> take(Deadline deadline) {
    std::unique_lock lock(mutex_);
    if (made_ < kKeptSocketsPerFamily && Clock::now() >= nextFill_) {
      fillLocked();
    }
    if (made_ == 0 || !available_.wait_until(lock, deadline, [&] { return !free_.empty(); })) {
      return std::nullopt;
    }
    files::Descriptor socket = std::move(free_.front());
    free_.pop_front();
    lock.unlock();
    // Kept for the life of the process; should its port ever be gone, it
    // gets one again while any is free.
    if (net::boundPort(socket.get()) == 0) {
      bindChosenPort(socket.get());
    }
    return socket;
  }

  void giveBack(files::Descriptor socket) {
    {
      std::lock_guard lock(mutex_);
      free_.push_back(std::move(socket));
    }
    available_.notify_one();
  }

private:
  static constexpr Clock::duration fillInterval = std::chrono::seconds(5);

  void fillLocked() {
    while (made_ < kKeptSocketsPerFamily) {
      files::Descriptor socket(::socket(family_, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (!socket.valid() || !bindChosenPort(socket.get())) {
        break;
      }
      free_.push_back(std::move(socket));
      ++made_;
    }
    nextFill_ = Clock::now() + fillInterval;
    available_.notify_all();
  }

  // A port of the range the kernel lends from, at a place no one can tell
  // in advance, as the kernel would choose it.
  bool bindChosenPort(int fd) const {
    if (family_ == AF_INET6) {
      const int only = 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    const std::string bytes = crypto::randomBytes(4);
    std::uint32_t start = 0;
    std::memcpy(&start, bytes.data(), std::min(bytes.size(), sizeof start));
    return net::bindChosenPort(fd, family_, net::EphemeralPorts::ofThisNamespace(), start)
        .has_value();
  }

  const int family_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::deque<files::Descriptor> free_;
  std::size_t made_ = 0;
  Clock::time_point nextFill_{};
};

// Never destroyed: an exchange abandoned by a timed-out batch may still hold
// a socket while the process exits.
KeptSockets &keptSockets(int family) {
  static auto *v4 = new KeptSockets(AF_INET);
  static auto *v6 = new KeptSockets(AF_INET6);
  return family == AF_INET6 ? *v6 : *v4;
}

// A kept socket lent for one exchange: connected to the server (which needs
// no new port, the socket has its own), then let go of it again, so that
// the kernel drops datagrams from anyone else meanwhile. Its port was bound
// by name, so letting go keeps it.
class LentSocket {
public:
  LentSocket(int family, files::Descriptor socket) : family_(family), socket_(std::move(socket)) {}
  ~LentSocket() {
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    ::connect(socket_.get(), &unspecified, sizeof unspecified);
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_BINDTODEVICE, "", 0);
    keptSockets(family_).giveBack(std::move(socket_));
  }
  LentSocket(const LentSocket &) = delete;
  LentSocket &operator=(const LentSocket &) = delete;
  int get() const { return socket_.get(); }

  // Drops what came in since its last exchange: a late reply to an earlier
  // query is not this one's answer.
  void drain() const {
    char byte;
    while (::recv(socket_.get(), &byte, sizeof byte, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
    }
  }

private:
  int family_;
  files::Descriptor socket_;
};

} // namespace

std::size_t keepUdpSockets() { return keptSockets(AF_INET).keep() + keptSockets(AF_INET6).keep(); }

std::optional<Bytes> exchangeOverKeptSocket(const Bytes &query, const DNSServer &server,
                                            double timeoutSeconds) {
  const auto address = socketAddress(server);
  if (!address) {
    return std::nullopt;
  }
  const Deadline deadline = deadlineIn(timeoutSeconds);
  KeptSockets &kept = keptSockets(address->family);
  // A socket left without a port (none free to bind it again) is set aside
  // until the exchange ends, so that each try takes another: the query is
  // given up only once every kept socket has failed it. A server no socket
  // reaches (no route) fails the query at once.
  std::vector<std::unique_ptr<LentSocket>> failed;
  for (std::size_t tried = 0; tried < std::max<std::size_t>(kept.made(), 1); ++tried) {
    auto taken = kept.take(deadline);
    if (!taken) {
      return std::nullopt;
    }
    auto socket = std::make_unique<LentSocket>(address->family, std::move(*taken));
    if (server.interfaceName && !bindToInterface(socket->get(), *server.interfaceName)) {
      return std::nullopt; // the interface is gone: no socket would reach the server
    }
    if (::connect(socket->get(), reinterpret_cast<const sockaddr *>(&address->storage),
                  address->length) != 0) {
      if (!noPortLeft(errno)) {
        return std::nullopt;
      }
      failed.push_back(std::move(socket));
      continue;
    }
    socket->drain();
    return exchangeUdp(socket->get(), query, deadline, true);
  }
  return std::nullopt;
}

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
  const Deadline deadline = deadlineIn(timeoutSeconds);
  if (proto == WireProtocol::tcp) {
    return exchangeTcp(socket.get(), query, *address, deadline);
  }
  // A fresh socket takes a port of the kernel's choosing, which an off-path
  // forger must guess; only when none is left does the query go over a
  // kept one.
  int rc;
  do {
    rc = ::connect(socket.get(), reinterpret_cast<const sockaddr *>(&address->storage),
                   address->length);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return noPortLeft(errno) ? exchangeOverKeptSocket(query, server, timeoutSeconds) : std::nullopt;
  }
  return exchangeUdp(socket.get(), query, deadline, false);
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
