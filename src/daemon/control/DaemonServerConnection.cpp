#include "daemon/control/DaemonServer.h"

#include "base/net/StreamSocket.h"
#include "daemon/control/RequestLines.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

namespace {

using json::Json;

// Replies up to this size fit the socket's own send buffer.
constexpr std::size_t defaultSendBufferBytes = 64 * 1024;
constexpr std::size_t maxSendBufferBytes = 8 * 1024 * 1024;
// What the kernel books beside a reply's bytes in its buffers.
constexpr std::size_t sendBufferOverheadBytes = 32 * 1024;
// The later replies of one connection together take no more room than its
// first, or this: a client that reads none of them holds at most twice the
// kernel memory of one reply.
constexpr std::size_t laterRepliesBytes = 64 * 1024;
// Input a client sent beyond its request that is taken before closing.
constexpr std::size_t maxDrainedBytes = 64 * 1024;

// What a client sent by the time its connection was handed over, with the
// writer's credentials where the kernel attached them; no bytes when the
// client ended its side without sending.
struct Received {
  std::string bytes;
  std::optional<int> writerPid;
};

// One read of at most `room` bytes, and of no more than one request; false
// when nothing could be read.
bool receiveInto(int fd, std::size_t room, std::string &bytes, std::optional<int> &writerPid) {
  return net::streamSocket::receiveWithWriter(fd, std::min(room, DaemonServer::maxRequestBytes),
                                              bytes, writerPid);
}

// Everything waiting now, up to the bound of one connection: several lines
// written at once are all taken. A read that leaves room took all there was.
// The kernel ends a read where the writer changes, and what another process
// wrote is left unread: the peer checks judge the first writer alone.
std::optional<Received> receiveWaiting(int fd) {
  Received received;
  if (!receiveInto(fd, RequestLines::maxBytes, received.bytes, received.writerPid)) {
    return std::nullopt;
  }
  std::size_t took = received.bytes.size();
  while (took == DaemonServer::maxRequestBytes && received.bytes.size() < RequestLines::maxBytes) {
    std::string more;
    std::optional<int> writer;
    if (!receiveInto(fd, RequestLines::maxBytes - received.bytes.size(), more, writer) ||
        more.empty()) {
      break;
    }
    took = more.size();
    if (writer != received.writerPid) {
      break;
    }
    received.bytes += more;
  }
  return received;
}

std::size_t piecesSize(const std::vector<std::shared_ptr<const std::string>> &pieces) {
  std::size_t size = 0;
  for (const auto &piece : pieces) {
    size += piece->size();
  }
  return size;
}

// A write that stalls longer than the timeout fails. A large reply gets a
// send buffer that holds it whole and no more, so the handler hands it to the
// kernel at once instead of waking with the client for every slice it reads;
// as root the system's cap is passed, up to a bound. The kernel doubles the
// size asked for, to book its overhead beside the bytes.
void prepareForReply(int fd, std::size_t replyBytes, double sendTimeoutSeconds) {
  net::streamSocket::setSendTimeout(fd, sendTimeoutSeconds);
  if (replyBytes <= defaultSendBufferBytes) {
    return;
  }
  const int size =
      static_cast<int>(std::min((replyBytes + sendBufferOverheadBytes) / 2, maxSendBufferBytes));
  net::streamSocket::setSendBuffer(fd, size);
}

} // namespace

bool writeDaemonPieces(int fd, const std::vector<std::shared_ptr<const std::string>> &pieces) {
  std::vector<std::string_view> views;
  views.reserve(pieces.size());
  for (const auto &piece : pieces) {
    views.emplace_back(*piece);
  }
  return net::streamSocket::sendAll(fd, views);
}

// Closing with input unread would reset the connection, and the client
// would see an error instead of its reply and the end: what it sent beyond
// the request (a line too long, a second line) is taken first, up to a
// bound.
void DaemonServer::endConnection(files::Descriptor connection) {
  net::streamSocket::drainInput(connection.get(), maxDrainedBytes);
}

// One client's requests, answered in order; a mint the engine answers later
// carries them on from its completion. Ends the connection, its input taken
// first, when the last holder lets go, unless `finish` held it for its
// replies to be read.
struct DaemonServer::Connection {
  Connection(files::Descriptor descriptor, PeerToken writer, std::string sent)
      : fd(std::move(descriptor)), peer(std::move(writer)), bytes(std::move(sent)),
        items(RequestLines::split(bytes)) {}
  ~Connection() {
    if (fd.valid()) {
      endConnection(std::move(fd));
    }
  }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  files::Descriptor fd;
  const PeerToken peer;
  const std::string bytes;
  // Views into `bytes`.
  std::vector<RequestLines::Item> items;
  // When its handler took it, on the server's clock.
  double since = 0;
  std::size_t next = 0;
  // What its replies took: the first, and the later ones together.
  std::size_t replies = 0;
  std::size_t firstBytes = 0;
  std::size_t laterBytes = 0;
  // Taken before the last reply was written.
  UnreadReplies::Place place;
};

void DaemonServer::handleClient(files::Descriptor fd, PeerToken peer) {
  auto received = receiveWaiting(fd.get());
  if (!received) {
    endConnection(std::move(fd));
    return;
  }
  // The peer checks compare it with the process that connected.
  if (peer) {
    peer->writerPid = received->writerPid;
  }
  auto connection =
      std::make_shared<Connection>(std::move(fd), std::move(peer), std::move(received->bytes));
  connection->since = now();
  serve(std::move(connection));
}

void DaemonServer::serve(std::shared_ptr<Connection> connection) {
  while (connection->next < connection->items.size()) {
    // A connection holds a handler for its lines no longer than one reply
    // may stall on a client: past it, the next line is refused and the
    // connection ends.
    if (connection->next > 0 && now() - connection->since > options_.sendTimeoutSeconds) {
      connection->items.resize(connection->next + 1);
      connection->items.back().refusal = DaemonReply::requestsTookTooLong;
    }
    const auto &item = connection->items[connection->next++];
    const auto answered = item.refusal ? std::optional(Answer{DaemonReply::error(*item.refusal),
                                                              std::nullopt, nullptr, std::nullopt})
                                       : answer(item.request, connection->peer);
    if (!answered) {
      return;
    }
    if (answered->deferredMint) {
      deferMintReply(std::move(connection), *answered->deferredMint);
      return;
    }
    if (!write(*connection, *answered)) {
      return;
    }
  }
  finish(*connection);
}

bool DaemonServer::write(Connection &connection, const Answer &answered) {
  const auto lineOf = [](const Json &reply) {
    return std::vector{std::make_shared<const std::string>(json::compact(reply) + "\n")};
  };
  auto pieces = answered.pieces ? *answered.pieces : lineOf(answered.reply);
  std::size_t bytes = piecesSize(pieces);
  const bool overBudget =
      connection.replies > 0 &&
      connection.laterBytes + bytes > std::max(laterRepliesBytes, connection.firstBytes);
  if (overBudget) {
    pieces = lineOf(DaemonReply::error(DaemonReply::repliesTooLarge));
    bytes = piecesSize(pieces);
    // The connection ends with it.
    connection.next = connection.items.size();
  }
  connection.place = unreadReplies_.place();
  const int fd = connection.fd.get();
  // The buffer holds every reply of the connection at once, so a client
  // that reads none of them never stalls a handler.
  const std::size_t held = connection.firstBytes + connection.laterBytes + bytes;
  prepareForReply(fd, held + connection.replies * sendBufferOverheadBytes,
                  options_.sendTimeoutSeconds);
  const bool whole = writeDaemonPieces(fd, pieces);
  (connection.replies == 0 ? connection.firstBytes : connection.laterBytes) += bytes;
  ++connection.replies;
  if (whole && !overBudget && answered.afterFullWrite) {
    answered.afterFullWrite();
  }
  return whole;
}

void DaemonServer::finish(Connection &connection) {
  // The reader sees the end of the replies; the connection is kept until
  // they have been read, or its time is up.
  net::streamSocket::shutdownWrite(connection.fd.get());
  if (unreadReplies_.hold(connection.fd.release(), connection.place)) {
    noteHeldBound();
  }
}

void DaemonServer::deferMintReply(std::shared_ptr<Connection> connection,
                                  const MintCapabilityArguments &mint) {
  engine_.mintCapability(
      mint.nonce, mint.dest,
      [weak = weak_from_this(),
       connection = std::move(connection)](const std::optional<std::string> &capability) mutable {
        // The reply task holds the connection from here; a server gone
        // meanwhile skips the reply, and the connection ends at once.
        auto held = std::exchange(connection, nullptr);
        const auto server = weak.lock();
        if (!server) {
          return;
        }
        server->handlers_->async([weak, held, reply = mintCapabilityReply(capability)] {
          const auto server = weak.lock();
          if (server && server->write(*held, Answer{reply, std::nullopt, nullptr, std::nullopt})) {
            server->serve(held);
          }
        });
      });
}

} // namespace qm
