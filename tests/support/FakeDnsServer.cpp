/*
 * Answers DNS queries from a table of scripted replies. One thread serves UDP, one accepts TCP,
 * and each accepted connection gets a thread of its own. All of them pass the raw message to
 * respond(), which parses it, counts it, picks the reply and encodes it; only the framing differs
 * by transport. The script, the counters and the connection list share one mutex, so a test can
 * change replies while the server runs. A pipe wakes the waiting threads at stop, and the sockets
 * are closed only after they have all been joined.
 */
#include "support/FakeDnsServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace qm::fakes {
namespace {

// Changes ASCII letters only, whatever the locale. Script keys, counter keys and parsed names all
// go through it, so lookups ignore case.
std::string lowered(std::string text) {
  for (auto &c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

// DNS fields are big-endian: 0x1234 is written as 0x12, 0x34.
void put16(std::vector<std::uint8_t> &out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void put32(std::vector<std::uint8_t> &out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value >> 16));
  put16(out, static_cast<std::uint16_t>(value));
}

// Writes each label behind its length and ends with a zero byte: "example.com" becomes 7,
// "example", 3, "com", 0. An empty name gives the zero byte alone, and a trailing dot adds
// nothing.
std::vector<std::uint8_t> encodeName(const std::string &name) {
  std::vector<std::uint8_t> out;
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) {
      dot = name.size();
    }
    out.push_back(static_cast<std::uint8_t>(dot - start));
    out.insert(out.end(), name.begin() + static_cast<long>(start),
               name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

// Waits until `fd` is readable; false when the server is stopping.
bool waitReadable(int fd, int stopFd) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    const int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) {
      continue;
    }
    // The stop pipe is checked first, so a socket that always has data cannot hold up the
    // shutdown.
    if (rc < 0 || (fds[1].revents != 0)) {
      return false;
    }
    if (fds[0].revents != 0) {
      return true;
    }
  }
}

// Collects exactly `count` bytes, however TCP splits them. False means a stop, a closed peer or an
// error; a count of zero succeeds at once without waiting.
bool readAll(int fd, int stopFd, std::uint8_t *data, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    if (!waitReadable(fd, stopFd)) {
      return false;
    }
    const ssize_t n = ::recv(fd, data + done, count - done, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

} // namespace

FakeDnsServer::FakeDnsServer(std::uint16_t port) : FakeDnsServer("127.0.0.1", port) {}

FakeDnsServer::FakeDnsServer(const std::string &bindAddress, std::uint16_t port)
    : bindAddress_(bindAddress) {
  int stopPipe[2];
  if (::pipe2(stopPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("FakeDnsServer: pipe failed");
  }
  stopRead_.reset(stopPipe[0]);
  stopWrite_.reset(stopPipe[1]);
  const bool v6 = bindAddress.find(':') != std::string::npos;
  const int family = v6 ? AF_INET6 : AF_INET;
  // With port 0 the system picks a free UDP port, but the same number may be taken for TCP. Then
  // both sockets are dropped and a new pair is tried: UDP gets 40001, TCP fails on 40001, and the
  // next round starts again from port 0. A fixed port is retried under the same number.
  for (int attempt = 0; attempt < 50 && !tcp_; ++attempt) {
    udp_.reset(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_storage address{};
    socklen_t length = 0;
    int parsed = 0;
    if (v6) {
      auto &in6 = reinterpret_cast<sockaddr_in6 &>(address);
      in6.sin6_family = AF_INET6;
      in6.sin6_port = htons(port);
      parsed = ::inet_pton(AF_INET6, bindAddress.c_str(), &in6.sin6_addr);
      length = sizeof in6;
    } else {
      auto &in4 = reinterpret_cast<sockaddr_in &>(address);
      in4.sin_family = AF_INET;
      in4.sin_port = htons(port);
      parsed = ::inet_pton(AF_INET, bindAddress.c_str(), &in4.sin_addr);
      length = sizeof in4;
    }
    if (parsed != 1) {
      throw std::runtime_error("FakeDnsServer: not an IP address");
    }
    // Kept apart because getsockname overwrites `length`, and the TCP bind below needs the size of
    // the address again.
    const socklen_t size = length;
    // getsockname also puts the assigned port into `address`, which is how the TCP bind below
    // comes to ask for the same number.
    if (!udp_ || ::bind(udp_.get(), reinterpret_cast<sockaddr *>(&address), size) != 0 ||
        ::getsockname(udp_.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0) {
      throw std::runtime_error("FakeDnsServer: cannot bind UDP");
    }
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6 &>(address).sin6_port
                     : reinterpret_cast<sockaddr_in &>(address).sin_port);
    // TCP on the same port number, so one server address serves both.
    tcp_.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int yes = 1;
    ::setsockopt(tcp_.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(tcp_.get(), reinterpret_cast<sockaddr *>(&address), size) != 0 ||
        ::listen(tcp_.get(), 64) != 0) {
      tcp_.reset();
      udp_.reset();
    }
  }
  if (!tcp_) {
    throw std::runtime_error("FakeDnsServer: cannot bind TCP beside UDP");
  }
  // The threads start last, since they read the sockets and the stop pipe without taking the lock.
  udpThread_ = std::thread([this] { serveUdp(); });
  tcpThread_ = std::thread([this] { serveTcp(); });
}

FakeDnsServer::~FakeDnsServer() { stop(); }

// Safe to call before the destructor does: the exchange lets only the first call through, and
// later ones return at once.
void FakeDnsServer::stop() {
  if (stopped_.exchange(true)) {
    return;
  }
  const char byte = 1;
  // No thread reads this byte, so the pipe stays readable and one write releases every waiting
  // thread.
  while (::write(stopWrite_.get(), &byte, 1) < 0 && errno == EINTR) {
  }
  udpThread_.join();
  // The accepting thread must be gone before the list is taken, or it could still add a connection
  // that nobody joins.
  tcpThread_.join();
  std::vector<std::thread> connections;
  {
    // The list is swapped out and joined without the lock, because a connection thread may still
    // need the mutex in respond() to finish.
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto &thread : connections) {
    thread.join();
  }
  // Closed only now that no thread uses them; an earlier close could let the system hand the same
  // descriptor number to something else.
  udp_.reset();
  tcp_.reset();
  stopRead_.reset();
  stopWrite_.reset();
}

// Replaces the whole reply for the pair, including records that addAddress put there.
void FakeDnsServer::setReply(const std::string &name, std::uint16_t type, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_[{lowered(name), type}] = std::move(reply);
}

void FakeDnsServer::setFallback(Reply reply) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(reply);
}

void FakeDnsServer::addAddress(const std::string &name, std::uint16_t type,
                               const std::string &address, std::uint32_t ttl) {
  std::lock_guard lock(mutex_);
  // A pair not scripted yet gets an empty reply with rcode 0 here, so the first address turns the
  // fallback into a normal answer. A reply set earlier keeps its rcode and behaviour.
  replies_[{lowered(name), type}].records.push_back({name, type, address, ttl});
}

void FakeDnsServer::setOverride(std::optional<Behaviour> behaviour) {
  std::lock_guard lock(mutex_);
  override_ = behaviour;
}

std::size_t FakeDnsServer::queryCount(const std::string &name, std::uint16_t type,
                                      Protocol protocol) const {
  std::lock_guard lock(mutex_);
  const auto found = counts_.find({lowered(name), type, protocol});
  return found == counts_.end() ? 0 : found->second;
}

std::set<std::uint16_t> FakeDnsServer::clientPorts() const {
  std::lock_guard lock(mutex_);
  return clientPorts_;
}

std::size_t FakeDnsServer::totalQueries() const {
  std::lock_guard lock(mutex_);
  std::size_t total = 0;
  for (const auto &[key, count] : counts_) {
    total += count;
  }
  return total;
}

std::set<std::string> FakeDnsServer::namesAsked() const {
  std::lock_guard lock(mutex_);
  std::set<std::string> names;
  for (const auto &[key, count] : counts_) {
    names.insert(std::get<0>(key));
  }
  return names;
}

// Reads the header's ID and flags and the first question; whatever follows the question is
// ignored. A query for "example.com" has its labels from byte 12, the closing zero at 24, the type
// at 25 and the class at 27, so it needs at least 29 bytes.
std::optional<FakeDnsServer::Query>
FakeDnsServer::parseQuery(const std::vector<std::uint8_t> &bytes) {
  if (bytes.size() < 12) {
    return std::nullopt;
  }
  Query query;
  query.id = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
  query.flags = static_cast<std::uint16_t>((bytes[2] << 8) | bytes[3]);
  std::size_t offset = 12;
  while (offset < bytes.size() && bytes[offset] != 0) {
    const std::size_t length = bytes[offset];
    // Labels hold at most 63 bytes, so this also turns away compression pointers, whose first byte
    // is 192 or more.
    if (length > 63 || offset + 1 + length > bytes.size()) {
      return std::nullopt;
    }
    if (!query.name.empty()) {
      query.name += '.';
    }
    query.name.append(bytes.begin() + static_cast<long>(offset + 1),
                      bytes.begin() + static_cast<long>(offset + 1 + length));
    offset += 1 + length;
  }
  // Needs the closing zero, two bytes of type and two of class. It also catches a name that ran to
  // the end of the message without its zero.
  if (offset + 5 > bytes.size()) {
    return std::nullopt;
  }
  query.type = static_cast<std::uint16_t>((bytes[offset + 1] << 8) | bytes[offset + 2]);
  // Copied as received, before the name is lowered, so the reply repeats the question in the
  // client's own spelling.
  query.questionBytes.assign(bytes.begin() + 12, bytes.begin() + static_cast<long>(offset + 5));
  query.name = lowered(query.name);
  return query;
}

// Builds by hand the Query that parseQuery would give and encodes it as for UDP, so truncation
// applies. Of the behaviours only wrongId has an effect here; silent and garbage are handled in
// respond().
std::vector<std::uint8_t> FakeDnsServer::replyBytes(std::uint16_t id, const std::string &name,
                                                    std::uint16_t type, const Reply &reply) {
  Query query;
  query.id = id;
  query.flags = 0x0100;
  query.name = lowered(name);
  query.type = type;
  const auto encoded = encodeName(query.name);
  query.questionBytes.assign(encoded.begin(), encoded.end());
  for (const std::uint16_t field : {type, std::uint16_t{1}}) {
    query.questionBytes.push_back(static_cast<std::uint8_t>(field >> 8));
    query.questionBytes.push_back(static_cast<std::uint8_t>(field));
  }
  return encodeReply(query, reply, Protocol::udp);
}

std::vector<std::uint8_t> FakeDnsServer::queryBytes(std::uint16_t id, const std::string &name,
                                                    std::uint16_t type) {
  std::vector<std::uint8_t> out;
  put16(out, id);
  put16(out, 0x0100);
  // One question and no answer, authority or additional records.
  for (const std::uint16_t count : {1, 0, 0, 0}) {
    put16(out, count);
  }
  const auto encoded = encodeName(name);
  out.insert(out.end(), encoded.begin(), encoded.end());
  put16(out, type);
  put16(out, 1);
  return out;
}

std::vector<std::uint8_t> FakeDnsServer::encodeReply(const Query &query, const Reply &reply,
                                                     Protocol protocol) {
  const bool truncated = reply.truncateOverUdp && protocol == Protocol::udp;
  std::vector<std::uint8_t> out;
  // The ID wraps: 65535 becomes 0, which still differs from the one asked with.
  put16(out, reply.behaviour == Behaviour::wrongId ? static_cast<std::uint16_t>(query.id + 1)
                                                   : query.id);
  // Sets the response bit, keeps the query's opcode and recursion-desired bit, sets
  // recursion-available and puts the rcode in the low four bits. Query flags 0x0100 with rcode 3
  // give 0x8183.
  std::uint16_t flags = 0x8000 | (query.flags & 0x7900) | 0x0080 | (reply.rcode & 0x0F);
  if (truncated) {
    flags |= 0x0200;
  }
  put16(out, flags);
  put16(out, 1);
  // The count must match the records written below, and a truncated reply ends after the question.
  put16(out, truncated ? 0 : static_cast<std::uint16_t>(reply.records.size()));
  put16(out, 0);
  put16(out, 0);
  out.insert(out.end(), query.questionBytes.begin(), query.questionBytes.end());
  if (truncated) {
    return out;
  }
  for (const Record &record : reply.records) {
    // Owner names are written in full, without compression pointers.
    const auto owner = encodeName(lowered(record.owner));
    out.insert(out.end(), owner.begin(), owner.end());
    put16(out, record.type);
    put16(out, 1);
    put32(out, record.ttl);
    std::vector<std::uint8_t> data;
    // inet_pton writes raw bytes into the vector, so it must have its full size first: 4 bytes for
    // IPv4, 16 for IPv6.
    if (record.type == kTypeA) {
      data.resize(4);
      ::inet_pton(AF_INET, record.value.c_str(), data.data());
    } else if (record.type == kTypeAAAA) {
      data.resize(16);
      ::inet_pton(AF_INET6, record.value.c_str(), data.data());
    } else {
      data = encodeName(lowered(record.value));
    }
    put16(out, static_cast<std::uint16_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

std::optional<std::vector<std::uint8_t>>
FakeDnsServer::respond(const std::vector<std::uint8_t> &bytes, Protocol protocol) {
  const auto query = parseQuery(bytes);
  if (!query) {
    return std::nullopt;
  }
  Reply reply;
  {
    std::lock_guard lock(mutex_);
    // Counted before the behaviour is applied, so silent and garbage answers count as queries. A
    // message that does not parse is not counted.
    ++counts_[{query->name, query->type, protocol}];
    const auto found = replies_.find({query->name, query->type});
    // Copied, so the encoding below runs without the lock and a later setReply cannot change it
    // midway.
    reply = found == replies_.end() ? fallback_ : found->second;
    if (override_) {
      // Only the behaviour is replaced; the records and rcode stay as scripted for when the
      // override is cleared.
      reply.behaviour = *override_;
    }
  }
  switch (reply.behaviour) {
  case Behaviour::silent:
    return std::nullopt;
  case Behaviour::garbage:
    return std::vector<std::uint8_t>{0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01, 0x02};
  case Behaviour::answer:
  case Behaviour::wrongId:
    break;
  }
  return encodeReply(*query, reply, protocol);
}

void FakeDnsServer::serveUdp() {
  // Large enough for the biggest UDP payload, so no query is cut short.
  std::vector<std::uint8_t> buffer(65535);
  while (waitReadable(udp_.get(), stopRead_.get())) {
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    const ssize_t n = ::recvfrom(udp_.get(), buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr *>(&peer), &peerLength);
    // An empty datagram or a failed receive is passed over, and the loop goes on.
    if (n <= 0) {
      continue;
    }
    {
      // Noted before parsing, so the port of a malformed query is recorded too.
      std::lock_guard lock(mutex_);
      clientPorts_.insert(ntohs(peer.ss_family == AF_INET6
                                    ? reinterpret_cast<const sockaddr_in6 *>(&peer)->sin6_port
                                    : reinterpret_cast<const sockaddr_in *>(&peer)->sin_port));
    }
    const auto reply = respond({buffer.begin(), buffer.begin() + n}, Protocol::udp);
    if (reply) {
      ::sendto(udp_.get(), reply->data(), reply->size(), 0, reinterpret_cast<sockaddr *>(&peer),
               peerLength);
    }
  }
}

void FakeDnsServer::serveTcp() {
  while (waitReadable(tcp_.get(), stopRead_.get())) {
    files::Descriptor connection(::accept4(tcp_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      continue;
    }
    // stop() takes the list under the same lock. Finished threads stay in it until then.
    std::lock_guard lock(mutex_);
    // Without a thread to spare (a user holds every process id) the
    // connection is let go; the server itself goes on.
    try {
      // The thread owns the connection. The lambda is mutable because it moves the descriptor on
      // into serveConnection.
      connections_.emplace_back([this, connection = std::move(connection)]() mutable {
        serveConnection(std::move(connection));
      });
    } catch (const std::system_error &) {
      // The thread never started: the lambda holding the connection is gone,
      // and closed it.
    }
  }
}

void FakeDnsServer::serveConnection(files::Descriptor connection) {
  const int fd = connection.get();
  // A client may send several queries over one connection; they are answered in order.
  for (;;) {
    std::uint8_t prefix[2];
    if (!readAll(fd, stopRead_.get(), prefix, 2)) {
      break;
    }
    // Over TCP each message follows a two-byte length: 0x00, 0x1D announces 29 bytes.
    std::vector<std::uint8_t> query(static_cast<std::size_t>((prefix[0] << 8) | prefix[1]));
    if (!readAll(fd, stopRead_.get(), query.data(), query.size())) {
      break;
    }
    const auto reply = respond(query, Protocol::tcp);
    if (!reply) {
      continue; // silent: keep the connection open and unanswered
    }
    std::vector<std::uint8_t> framed;
    put16(framed, static_cast<std::uint16_t>(reply->size()));
    framed.insert(framed.end(), reply->begin(), reply->end());
    // A short or failed send would leave the stream out of step with its length prefixes, so the
    // connection ends. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
    if (::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(framed.size())) {
      break;
    }
  }
}

} // namespace qm::fakes
