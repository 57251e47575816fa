#include "daemon/control/DaemonServer.h"

#include "daemon/control/RemovalVerbs.h"
#include "daemon/control/RequestLines.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <linux/sockios.h>
#include <poll.h>
#include <span>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace qm {

namespace {

using json::Json;

constexpr double acceptBackoffFirstSeconds = 0.1;
constexpr double acceptBackoffMaxSeconds = 2;
// Room for the bursts of the peers (the app, every browser's host and its
// relays) between two wakes of the accept loop.
constexpr int listenBacklog = 256;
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

// What the reader of `fd` has not taken yet of what was sent; 0 when unknown.
std::size_t unsentOrUnread(int fd) {
  int bytes = 0;
  return ::ioctl(fd, SIOCOUTQ, &bytes) == 0 && bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
}

double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Closing with input unread would reset the connection, and the client
// would see an error instead of its reply and the end: what it sent beyond
// the request (a line too long, a second line) is taken first, up to a
// bound.
void drainInput(int fd) {
  char sink[4096];
  std::size_t drained = 0;
  while (drained < maxDrainedBytes) {
    const ssize_t count = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      break;
    }
    drained += static_cast<std::size_t>(count);
  }
}

void closeConnection(int fd) {
  drainInput(fd);
  ::close(fd);
}

int millisecondsUntil(double deadline, double now) {
  return static_cast<int>(std::clamp((deadline - now) * 1000.0, 0.0, 60000.0)) + 1;
}

// Whether the client has sent something (or hung up) already.
bool isReadable(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0 && ready.revents != 0;
}

// Out of file descriptors or memory: accepting again at once would spin.
bool isResourceShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

// What a client sent by the time its connection was handed over, with the
// writer's credentials where the kernel attached them; no bytes when the
// client ended its side without sending.
struct Received {
  std::string bytes;
  std::optional<int> writerPid;
};

// One read of at most `room` bytes; false when nothing could be read.
bool receiveInto(int fd, std::size_t room, std::string &bytes, std::optional<int> &writerPid) {
  char buffer[DaemonServer::maxRequestBytes];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  iovec io{buffer, std::min(room, sizeof buffer)};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t count = -1;
  do {
    count = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (count < 0 && errno == EINTR);
  if (count < 0) {
    return false;
  }
  bytes.append(buffer, static_cast<std::size_t>(count));
  writerPid.reset();
  for (cmsghdr *header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS &&
        header->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred credentials{};
      std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
      if (credentials.pid > 0) {
        writerPid = credentials.pid;
      }
    }
  }
  return true;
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
  const auto micros = static_cast<long>(std::clamp(sendTimeoutSeconds, 0.001, 3600.0) * 1e6);
  const timeval timeout{micros / 1000000, micros % 1000000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (replyBytes <= defaultSendBufferBytes) {
    return;
  }
  const int size =
      static_cast<int>(std::min((replyBytes + sendBufferOverheadBytes) / 2, maxSendBufferBytes));
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
}

} // namespace

Json mintCapabilityReply(const std::optional<std::string> &capability) {
  if (capability) {
    return Json{{"ok", true}, {"capability", *capability}};
  }
  return Json{{"ok", false}, {"error", "denied"}};
}

bool writeDaemonReply(int fd, const Json &reply) {
  return writeDaemonLine(fd, json::compact(reply) + "\n");
}

bool writeDaemonLine(int fd, std::string_view line) {
  return writeDaemonPieces(fd, {std::make_shared<const std::string>(line)});
}

bool writeDaemonPieces(int fd, const std::vector<std::shared_ptr<const std::string>> &pieces) {
  std::vector<iovec> rest;
  rest.reserve(pieces.size());
  for (const auto &piece : pieces) {
    if (!piece->empty()) {
      rest.push_back({const_cast<char *>(piece->data()), piece->size()});
    }
  }
  std::size_t next = 0;
  while (next < rest.size()) {
    msghdr message{};
    message.msg_iov = rest.data() + next;
    message.msg_iovlen = std::min<std::size_t>(rest.size() - next, IOV_MAX);
    const ssize_t count = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return false;
    }
    // Step past what went: whole pieces, then into the first one left.
    auto left = static_cast<std::size_t>(count);
    while (next < rest.size() && left >= rest[next].iov_len) {
      left -= rest[next].iov_len;
      ++next;
    }
    if (left > 0) {
      rest[next].iov_base = static_cast<char *>(rest[next].iov_base) + left;
      rest[next].iov_len -= left;
    }
  }
  return true;
}

std::shared_ptr<DaemonServer>
DaemonServer::create(Engine engine, std::string socketPath, PeerAuthorizers authorizers,
                     std::shared_ptr<const platform::PeerCredentials> credentials, log::Sink log,
                     Options options, std::shared_ptr<StatusReply> status) {
  return std::shared_ptr<DaemonServer>(
      new DaemonServer(std::move(engine), std::move(socketPath), std::move(authorizers),
                       std::move(credentials), std::move(log), options, std::move(status)));
}

DaemonServer::DaemonServer(Engine engine, std::string socketPath, PeerAuthorizers authorizers,
                           std::shared_ptr<const platform::PeerCredentials> credentials,
                           log::Sink log, Options options, std::shared_ptr<StatusReply> status)
    : engine_(std::move(engine)), socketPath_(std::move(socketPath)),
      authorizers_(std::move(authorizers)), credentials_(std::move(credentials)),
      log_(std::move(log)), options_(options),
      refusals_(options.refusals
                    ? options.refusals
                    : std::make_shared<log::RefusalLog>(
                          log_, options.monotonicNow ? options.monotonicNow : monotonicSeconds)),
      // One handler is kept from the start, so the socket still answers
      // (the watchdog's ping among others) when threads run short.
      handlers_(dispatch::ConcurrentQueue::createKeeping("com.corvanta.daemon.control",
                                                         options.maxHandlers, 1)),
      status_(std::move(status)),
      unreadReplies_({options.maxHeldReplies, options.heldReplySeconds},
                     {unsentOrUnread, closeConnection,
                      options.monotonicNow ? options.monotonicNow : monotonicSeconds}) {}

DaemonServer::~DaemonServer() {
  stopServing();
  if (acceptThread_.joinable()) {
    if (acceptThread_.get_id() == std::this_thread::get_id()) {
      acceptThread_.detach();
    } else {
      acceptThread_.join();
    }
  }
}

void DaemonServer::stopServing() {
  stopRequested_ = true;
  running_ = false;
  if (wakeFD_.valid()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto ignored = ::write(wakeFD_.get(), &one, sizeof one);
  }
}

bool DaemonServer::start() {
  if (!listen()) {
    return false;
  }
  // The destructor joins the loop, so it may use `this` without holding the
  // server alive.
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

void DaemonServer::serveOnThisThread() {
  if (!running_ && options_.alsoWatched) {
    serveWatchedAlone();
    return;
  }
  acceptLoop();
}

// The socket did not open, but a channel beside it must still be served: a
// liveness listener never served fills its backlog with the connections of
// filters long ended. Without the socket's wake, the stop is seen within a
// second; this runs only when the socket failed, so rest costs nothing.
void DaemonServer::serveWatchedAlone() {
  log_("Control socket: not listening; serving the channels beside it alone");
  while (!stopRequested_) {
    std::vector<pollfd> fds;
    options_.alsoWatched->watch(fds);
    if (::poll(fds.data(), fds.size(), 1000) > 0) {
      options_.alsoWatched->ready(fds);
    }
  }
}

bool DaemonServer::listen() {
  ::unlink(socketPath_.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_("Failed to create socket");
    return false;
  }
  {
    std::lock_guard lock(stateLock_);
    socketFD_.reset(fd);
  }
  // Accepted sockets inherit it, so each request carries its writer's
  // credentials.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path cut to fit would bind a different file: refuse it instead.
  if (socketPath_.size() > maxSocketPathBytes - 1 || socketPath_.find('\0') != std::string::npos) {
    log_("Failed to bind socket: " + std::string(std::strerror(ENAMETOOLONG)));
    return false;
  }
  std::memcpy(address.sun_path, socketPath_.data(), socketPath_.size());
  if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    log_("Failed to bind socket: " + std::string(std::strerror(errno)));
    return false;
  }
  ::chmod(socketPath_.c_str(), 0666);
  if (::listen(fd, listenBacklog) != 0) {
    log_("Failed to listen on socket");
    return false;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  wakeFD_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeFD_.valid()) {
    log_("Failed to listen on socket");
    return false;
  }
  log_("Listening on " + socketPath_);
  if (status_) {
    status_->markListening();
  }
  running_ = true;
  return true;
}

// Connections wait here, without a handler, until their request arrives or
// their time runs out; so a silent client never holds up another's ping.
void DaemonServer::acceptLoop() {
  struct Waiting {
    files::Descriptor fd;
    double since;
    PeerToken peer;
  };
  std::vector<Waiting> waiting;
  double backoffSeconds = 0;
  double backoffUntil = 0;
  bool loggedAcceptFailure = false;
  while (running_) {
    const double now = monotonicSeconds();
    const bool acceptPaused = backoffSeconds > 0 && now < backoffUntil;
    std::vector<pollfd> fds;
    fds.push_back({wakeFD_.get(), POLLIN, 0});
    fds.push_back({acceptPaused ? -1 : socketFD_.get(), POLLIN, 0});
    // Held replies are let go when read or when their time is up; idle, the
    // loop still wakes within their time limit, for those held meanwhile.
    const auto heldUntil = unreadReplies_.sweep();
    int timeout = millisecondsUntil(heldUntil.value_or(now + options_.heldReplySeconds), now);
    if (acceptPaused) {
      timeout = std::min(timeout, millisecondsUntil(backoffUntil, now));
    }
    for (const auto &client : waiting) {
      fds.push_back({client.fd.get(), POLLIN, 0});
      timeout =
          std::min(timeout, millisecondsUntil(client.since + options_.receiveTimeoutSeconds, now));
    }
    const std::size_t alsoWatchedFrom = fds.size();
    if (options_.alsoWatched) {
      options_.alsoWatched->watch(fds);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      continue;
    }
    if (!running_) {
      break;
    }
    if (options_.alsoWatched) {
      options_.alsoWatched->ready(std::span<const pollfd>(fds).subspan(alsoWatchedFrom));
    }
    const double after = monotonicSeconds();
    // Ready and expired clients leave the waiting list, newest last.
    std::vector<Waiting> still;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      auto &client = waiting[i];
      if (fds[i + 2].revents != 0) {
        handOff(client.fd.release(), std::move(client.peer));
      } else if (after - client.since >= options_.receiveTimeoutSeconds) {
        client.fd.reset();
      } else {
        still.push_back(std::move(client));
      }
    }
    waiting = std::move(still);
    if (fds[1].revents == 0) {
      continue;
    }
    // Every connection pending now: a burst must not wait a wake each. A
    // backlog's worth at most, so connections that keep coming never hold
    // up the waiting clients or the channels watched beside the socket.
    for (int taken = 0; taken < listenBacklog; ++taken) {
      const int client = ::accept4(socketFD_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        const int error = errno;
        if (error == EINTR) {
          continue;
        }
        if (isResourceShortage(error)) {
          backoffSeconds = backoffSeconds == 0
                               ? acceptBackoffFirstSeconds
                               : std::min(backoffSeconds * 2, acceptBackoffMaxSeconds);
          backoffUntil = after + backoffSeconds;
          if (!loggedAcceptFailure) {
            loggedAcceptFailure = true;
            log_("Control socket: accept failed (" + std::string(std::strerror(error)) +
                 "); backing off");
          }
        }
        break;
      }
      backoffSeconds = 0;
      loggedAcceptFailure = false;
      auto peer = credentials_->peerOf(client);
      // A client sends its request as soon as it connects: most are ready
      // here already and need no further wake of this loop.
      if (isReadable(client)) {
        handOff(client, std::move(peer));
        continue;
      }
      if (waiting.size() >= options_.maxWaitingClients) {
        waiting.erase(waiting.begin());
      }
      waiting.push_back({files::Descriptor(client), after, std::move(peer)});
    }
  }
}

void DaemonServer::handOff(int fd, PeerToken peer) {
  handlers_->async([weak = weak_from_this(), fd, peer = std::move(peer)] {
    if (auto self = weak.lock()) {
      self->handleClient(fd, peer);
    } else {
      ::close(fd);
    }
  });
}

// One client's requests, answered in order; a mint the engine answers later
// carries them on from its completion. Ends the connection, its input taken
// first, when the last holder lets go, unless `finish` held it for its
// replies to be read.
struct DaemonServer::Connection {
  Connection(int descriptor, PeerToken writer, std::string sent)
      : fd(descriptor), peer(std::move(writer)), bytes(std::move(sent)),
        items(RequestLines::split(bytes)) {}
  ~Connection() {
    if (fd.valid()) {
      drainInput(fd.get());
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

void DaemonServer::handleClient(int fd, PeerToken peer) {
  auto received = receiveWaiting(fd);
  if (!received) {
    closeConnection(fd);
    return;
  }
  // The peer checks compare it with the process that connected.
  if (peer) {
    peer->writerPid = received->writerPid;
  }
  auto connection = std::make_shared<Connection>(fd, std::move(peer), std::move(received->bytes));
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
  ::shutdown(connection.fd.get(), SHUT_WR);
  if (unreadReplies_.hold(connection.fd.release(), connection.place)) {
    noteHeldBound();
  }
}

double DaemonServer::now() const {
  return options_.monotonicNow ? options_.monotonicNow() : monotonicSeconds();
}

void DaemonServer::noteHeldBound() {
  std::lock_guard lock(stateLock_);
  if (!loggedHeldBound_) {
    loggedHeldBound_ = true;
    log_("Control socket: " + std::to_string(options_.maxHeldReplies) +
         " replies held unread; the connection held longest is let go for each new one "
         "(logged once)");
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

DaemonServer::Authorization DaemonServer::authorize(const DaemonRequest::Verb &request,
                                                    const PeerToken &peer) {
  using Trust = StatusReply::FilterHealthReport::Trust;
  if (request.verb == DaemonVerb::getStatus && request.hasFilterHealth) {
    // The app's report is trusted; another team peer is served untrusted.
    if (authorizers_.macApp(peer)) {
      return {Trust::trusted, false};
    }
    if (authorizers_.peer(peer)) {
      return {Trust::untrusted, false};
    }
    return {std::nullopt, peer && !authorizers_.person(peer)};
  }
  bool granted = false;
  switch (daemonVerbTier(request.verb)) {
  case DaemonVerbTier::open:
    granted = true;
    break;
  case DaemonVerbTier::teamPeer:
    granted = authorizers_.peer(peer);
    break;
  case DaemonVerbTier::nativeHost:
    granted = authorizers_.nativeHost(peer);
    break;
  case DaemonVerbTier::macApp:
    granted = authorizers_.macApp(peer);
    break;
  }
  if (!granted) {
    // A peer that is no person was refused for that, and logged so.
    return {std::nullopt, peer && !authorizers_.person(peer)};
  }
  if (daemonVerbNeedsPerson(request.verb) && !authorizers_.person(peer)) {
    return {std::nullopt, true};
  }
  return {Trust::none, false};
}

std::optional<Json> DaemonServer::respond(std::string_view bytes, const PeerToken &peer) {
  auto answered = answer(bytes, peer);
  if (!answered) {
    return std::nullopt;
  }
  if (answered->deferredMint) {
    // Tests and the fuzz target wait for the engine's answer here.
    std::promise<Json> reply;
    auto arrived = reply.get_future();
    engine_.mintCapability(answered->deferredMint->nonce, answered->deferredMint->dest,
                           [reply = std::make_shared<std::promise<Json>>(std::move(reply))](
                               const std::optional<std::string> &capability) {
                             reply->set_value(mintCapabilityReply(capability));
                           });
    return arrived.get();
  }
  if (!answered->pieces) {
    return answered->reply;
  }
  std::string line;
  for (const auto &piece : *answered->pieces) {
    line += *piece;
  }
  return json::parse(line);
}

std::optional<DaemonServer::Answer> DaemonServer::answer(std::string_view bytes,
                                                         const PeerToken &peer) {
  const auto parsed = DaemonRequest::parse(bytes);
  if (const auto *refused = std::get_if<DaemonRequest::Refused>(&parsed)) {
    if (refused->logLine) {
      refusals_->refused(peer ? std::optional(peer->uid) : std::nullopt, "malformed",
                         *refused->logLine);
    }
    return Answer{refused->reply, std::nullopt, nullptr, std::nullopt};
  }
  const auto &request = std::get<DaemonRequest::Verb>(parsed);
  const auto [trust, personRefused] = authorize(request, peer);
  if (!trust) {
    // A refused person is logged once per peer by the person check.
    if (!personRefused) {
      refusals_->refused(peer ? std::optional(peer->uid) : std::nullopt, "unauthenticated",
                         "Refused verb '" + std::string(daemonVerbName(request.verb)) +
                             "': it needs tier " +
                             std::string(daemonVerbTierName(daemonVerbTier(request.verb))) +
                             ", which the peer did not pass (logged once per account, then "
                             "counted)");
    }
    Json refusal = DaemonReply::error(DaemonReply::unauthorized);
    // A person's app moved away while it runs is no longer trusted, but its
    // window still says what the daemon does about the app it misses.
    if (request.verb == DaemonVerb::getStatus && status_ && peer && !personRefused) {
      refusal["removal"] = status_->removalForRefusedApp();
    }
    return Answer{std::move(refusal), std::nullopt, nullptr, std::nullopt};
  }
  std::optional<std::string> appPeer;
  bool withCredentials = false;
  if (request.verb == DaemonVerb::getStatus) {
    if (appPeerSighting_) {
      appPeer = appPeerSighting_->sight(peer, authorizers_.macApp);
    }
    withCredentials = authorizers_.person(peer);
  }
  return run(request, *trust, std::move(appPeer), withCredentials,
             peer ? std::optional(peer->uid) : std::nullopt);
}

DaemonServer::Answer DaemonServer::run(const DaemonRequest::Verb &request,
                                       StatusReply::FilterHealthReport::Trust trust,
                                       std::optional<std::string> appPeer, bool withCredentials,
                                       std::optional<std::uint32_t> viewer) {
  if (request.verb == DaemonVerb::getStatus && status_) {
    StatusReply::FilterHealthReport report{trust, Json()};
    if (trust == StatusReply::FilterHealthReport::Trust::trusted) {
      report.value = request.arguments.at("filter_health");
    }
    auto served = status_->serve(request.arguments, report, withCredentials, viewer);
    return Answer{Json(), std::move(served.pieces),
                  [status = status_, request = request.arguments, built = std::move(served.status),
                   appPeer = std::move(appPeer)] { status->noteWritten(request, built, appPeer); },
                  std::nullopt};
  }
  if (request.verb == DaemonVerb::mintCapability && engine_.mintCapability) {
    if (auto mint = MintCapabilityArguments::read(request.arguments)) {
      return Answer{Json(), std::nullopt, nullptr, std::move(*mint)};
    }
  }
  return Answer{runVerb(request), std::nullopt, nullptr, std::nullopt};
}

Json DaemonServer::sensorReply(const SensorAnswer &answer, std::string_view verb) {
  switch (answer.kind) {
  case SensorAnswer::Kind::taken:
    return DaemonReply::ok();
  case SensorAnswer::Kind::ignored:
    // Not an error of the sender's request: the engine had newer news.
    return Json{{"ok", false}, {"ignored", answer.reason}};
  case SensorAnswer::Kind::refused:
    break;
  }
  log_(std::string(verb) + ": report refused: " + log::escapeOutside(answer.reason));
  return DaemonReply::error("invalid report: " + answer.reason);
}

Json DaemonServer::runVerb(const DaemonRequest::Verb &request) {
  const Json &arguments = request.arguments;
  switch (request.verb) {
  case DaemonVerb::ping:
    return Json{{"alive", engine_.livenessProbe()}};
  case DaemonVerb::getStatus:
    return DaemonReply::error(DaemonReply::unavailable);
  case DaemonVerb::setAuthToken: {
    const auto read = SetAuthTokenArguments::read(arguments);
    if (!read) {
      return DaemonReply::error("missing token");
    }
    if (const auto refused = read->refusal()) {
      return DaemonReply::error(*refused);
    }
    engine_.setAuthToken(read->token, read->deviceId);
    return DaemonReply::ok();
  }
  case DaemonVerb::setDeviceToken: {
    const auto read = SetDeviceTokenArguments::read(arguments);
    if (!read) {
      return DaemonReply::error("missing key or device_id");
    }
    if (const auto refused = read->refusal()) {
      return DaemonReply::error(*refused);
    }
    engine_.setDeviceToken(read->key, read->deviceId);
    return DaemonReply::ok();
  }
  case DaemonVerb::forceSync:
    engine_.forceSync();
    return DaemonReply::ok();
  case DaemonVerb::mintCapability:
    if (!MintCapabilityArguments::read(arguments)) {
      return DaemonReply::error("missing nonce or dest");
    }
    // Without an engine to ask (run defers the asked ones): its refusal.
    return mintCapabilityReply(std::nullopt);
  case DaemonVerb::meteredOpenSet: {
    if (const auto problem = MeteredOpenSetArguments::typeProblem(arguments)) {
      return DaemonReply::error("invalid report: " + *problem);
    }
    if (!engine_.applyMeteredOpenSet) {
      return DaemonReply::error(DaemonReply::unavailable);
    }
    const auto answer = engine_.applyMeteredOpenSet(MeteredOpenSetArguments::read(arguments));
    return sensorReply(answer, "metered_open_set");
  }
  case DaemonVerb::meteredSensorGone: {
    const auto read = MeteredSensorGoneArguments::read(arguments);
    if (!read) {
      return DaemonReply::error("missing instance or maxSeq");
    }
    if (!engine_.applyMeteredSensorGone) {
      return DaemonReply::error(DaemonReply::unavailable);
    }
    auto answer = engine_.applyMeteredSensorGone(read->instance, read->maxSeq);
    // A goodbye the records ignore (an instance already forgotten, or one
    // that reported after it) leaves nothing of it open, which is all its
    // sender asks: it is answered as done.
    if (answer.kind == SensorAnswer::Kind::ignored) {
      answer = {};
    }
    return sensorReply(answer, "metered_sensor_gone");
  }
  case DaemonVerb::queueRemoval:
  case DaemonVerb::cancelRemoval: {
    const auto control = engine_.removalControl ? engine_.removalControl() : nullptr;
    return RemovalVerbs::respond(request.verb, arguments, control.get(),
                                 status_ ? status_->removalEmitter().get() : nullptr,
                                 engine_.removalOwner);
  }
  }
  return DaemonReply::error(DaemonReply::unknownCommand);
}

} // namespace qm
