/*
 * Accepts loopback connections, answers CONNECT requests with 407 challenges, and turns a request
 * carrying an admitted capability into a relayed tunnel. A pool thread takes a connection through
 * serveAccepted() into the loop of handleConnection(), where admit() decides and either
 * challenge() or tunnel() follows. A connection holds a pre-tunnel slot until it is closed or
 * becomes a tunnel; admissionLock_ guards those slots and the tunnel count, stateLock_ the running
 * flag and the pool. Refusal is the default: a missing answer, a full table or a failed generator
 * ends in a closed connection or another challenge.
 */
#include "daemon/proxy/MeteredProxyServer.h"

#include "base/dispatch/Semaphore.h"
#include "daemon/proxy/ProxyRelay.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace qm {
namespace {

constexpr std::string_view kReply405 =
    "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kReply403 =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kReply503 =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kReply502 =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// Carries no Content-Length, because whatever follows the blank line already belongs to the
// tunnel.
constexpr std::string_view kReply200 = "HTTP/1.1 200 Connection Established\r\n\r\n";

// The nonce reaches the client inside the realm. The reply keeps the connection open, unlike the
// other refusals, because a capability is admitted only on the connection whose challenge it
// answered.
std::string challengeReply(const std::string &nonce) {
  return "HTTP/1.1 407 Proxy Authentication Required\r\n"
         "Proxy-Authenticate: Basic realm=\"qm-" +
         nonce +
         "\"\r\n"
         "Content-Length: 0\r\n"
         "Connection: keep-alive\r\n"
         "\r\n";
}

void setFlag(int fd, int level, int option) {
  const int one = 1;
  ::setsockopt(fd, level, option, &one, sizeof one);
}

void tuneTunnelSocket(int fd) {
  setFlag(fd, SOL_SOCKET, SO_KEEPALIVE);
  setFlag(fd, IPPROTO_TCP, TCP_NODELAY);
}

// With lingering on and a timeout of zero, closing the socket discards unsent data and resets the
// connection instead of ending it in an orderly way.
void armAbortiveClose(int fd) {
  const linger zero{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &zero, sizeof zero);
}

// The process or the system has run out of descriptors or memory. These are the accept errors that
// noteAcceptFailure() answers with a pause.
bool outOfResources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

std::string hostOf(const std::string &canonicalDest) {
  return canonicalDest.substr(0, canonicalDest.rfind(':'));
}

} // namespace

std::string MeteredProxyServer::RechallengeReason::text() const {
  switch (kind) {
  case Kind::badTarget:
    return "badTarget";
  case Kind::unknown:
    return "unknown";
  case Kind::noAuthorizer:
    return "noAuthorizer";
  case Kind::engineTimeout:
    return "engineTimeout";
  case Kind::denied:
    return "denied:" + reason;
  }
  // Reached only if kind holds a value outside the enumerators.
  return "unknown";
}

std::shared_ptr<MeteredProxyServer>
MeteredProxyServer::create(std::shared_ptr<MeteredProxyCore> core,
                           std::shared_ptr<TunnelRegistry> registry, Config config) {
  // Hooks left empty get a default here, so later code calls them without testing. The authoriser
  // and the seat check get none: admit() gives their absence a meaning. The upstream connector and
  // the policy generation are called untested and get no default here either.
  if (!config.acceptPause) {
    config.acceptPause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
  }
  if (!config.spawnThread) {
    config.spawnThread = ProxyAcceptorPool::detachedThreads(workerStackBytes);
  }
  if (!config.setThreadUrgency) {
    config.setThreadUrgency = platform::setCurrentThreadUrgency;
  }
  if (!config.peerAccount) {
    // Without a lookup each connection counts as account 0, so the sharing of slots and challenges
    // by account has no effect.
    config.peerAccount = [](const FlowEnds &) { return std::optional<std::uint32_t>(0); };
  }
  // The object has to be owned by a shared_ptr before start(), which takes weak_from_this() for
  // the pool's callbacks.
  return std::shared_ptr<MeteredProxyServer>(
      new MeteredProxyServer(std::move(core), std::move(registry), std::move(config)));
}

// The later initialisers read config_ and not the parameter, which has been moved from. config_
// must therefore stay declared ahead of them in the class.
MeteredProxyServer::MeteredProxyServer(std::shared_ptr<MeteredProxyCore> core,
                                       std::shared_ptr<TunnelRegistry> registry, Config config)
    : core_(std::move(core)), registry_(std::move(registry)), config_(std::move(config)),
      refusals_(config_.log, config_.monotonicNow),
      challengeLines_(config_.log, config_.monotonicNow, challengeLinesPerMinute),
      preTunnelSockets_(config_.maxPreTunnelWorkers) {}

MeteredProxyServer::~MeteredProxyServer() {
  // The pool exists only after a successful start().
  if (acceptors_) {
    acceptors_->stop();
  }
}

std::optional<std::uint16_t> MeteredProxyServer::start() {
  files::Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) {
    config_.log("MeteredProxy: socket() failed");
    return std::nullopt;
  }
  const int fd = listener.get();
  setFlag(fd, SOL_SOCKET, SO_REUSEADDR);
  // The port stays zero, so the system picks a free one. getsockname() then writes the chosen port
  // into this same structure, where it is read for boundPort_.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  auto *raw = reinterpret_cast<sockaddr *>(&address);
  const char *failure = nullptr;
  std::string detail;
  if (::bind(fd, raw, sizeof address) != 0) {
    failure = "MeteredProxy: bind() failed: ";
    // Taken at once, before another call can change errno.
    detail = std::strerror(errno);
  } else if (::listen(fd, listenBacklog) != 0) {
    failure = "MeteredProxy: listen() failed";
  } else if (::getsockname(fd, raw, &length) != 0) {
    failure = "MeteredProxy: getsockname() failed";
  }
  if (failure != nullptr) {
    config_.log(failure + detail);
    return std::nullopt;
  }
  boundPort_ = ntohs(address.sin_port);
  {
    // Set before the pool starts, since a connection accepted straight away would otherwise be
    // closed by the running() check in handleConnection().
    std::lock_guard guard(stateLock_);
    running_ = true;
  }
  ProxyAcceptorPool::Config pool;
  pool.minIdle = minIdleAcceptors;
  pool.maxIdle = maxIdleAcceptors;
  pool.tickMilliseconds = ProxyRelay::tickMilliseconds;
  // A weak reference keeps the pool's threads from holding the server alive while they wait. Once
  // it is gone the callback returns false; during a connection the locked pointer keeps the server
  // in place.
  pool.serve = [weak = weak_from_this()](files::Descriptor accepted, std::uint64_t attempt) {
    const auto server = weak.lock();
    if (!server) {
      return false;
    }
    server->acceptPauses_.accepted(attempt);
    server->serveAccepted(std::move(accepted));
    return true;
  };
  pool.acceptFailed = [weak = weak_from_this()](int error, std::uint64_t latestBegun) {
    if (const auto server = weak.lock()) {
      server->noteAcceptFailure(error, latestBegun);
    }
  };
  // Built from copies of the hook and the sink, because it may run when no thread holds the
  // server.
  pool.makeUrgent = urgencyRaiser(config_.setThreadUrgency, config_.log);
  pool.spawn = config_.spawnThread;
  auto acceptors = ProxyAcceptorPool::start(std::move(listener), std::move(pool));
  if (!acceptors) {
    config_.log("MeteredProxy: could not start the accepting threads");
    return std::nullopt;
  }
  {
    std::lock_guard guard(stateLock_);
    acceptors_ = std::move(acceptors);
  }
  config_.log("MeteredProxy: listening on 127.0.0.1:" + std::to_string(boundPort_));
  return boundPort_;
}

bool MeteredProxyServer::running() const {
  std::lock_guard guard(stateLock_);
  return running_;
}

void MeteredProxyServer::noteAcceptFailure(int error, std::uint64_t latestBegun) {
  if (!outOfResources(error)) {
    return;
  }
  // Accepting again at once would fail the same way and spin.
  if (acceptPauses_.failed(latestBegun)) {
    config_.log(std::string("MeteredProxy: accept() failed: ") + std::strerror(error) +
                " — pausing before accepting again");
  }
  config_.acceptPause();
}

std::function<void()>
MeteredProxyServer::urgencyRaiser(std::function<bool(platform::ThreadUrgency)> setUrgency,
                                  log::Sink log) {
  // On a busy machine an ordinary thread waits milliseconds for a CPU after
  // each wake-up, which is most of what a CONNECT would otherwise cost. The
  // pool's threads call this without holding the server.
  return [setUrgency = std::move(setUrgency), log = std::move(log),
          refused = std::make_shared<std::atomic<bool>>(false)] {
    if (!setUrgency(platform::ThreadUrgency::latencyCritical) && !refused->exchange(true)) {
      log("MeteredProxy: no real-time priority for the connection threads — they wait for a "
          "CPU like any other thread");
    }
  };
}

void MeteredProxyServer::serveAccepted(files::Descriptor accepted) {
  // Read before the move; the number stays the same when the descriptor changes owner.
  const int fd = accepted.get();
  Connection connection;
  connection.fd = std::move(accepted);
  const auto local = ProxyRequest::endpoint(fd, false);
  const auto peer = ProxyRequest::endpoint(fd, true);
  // This return and the next two come before a slot is held, so there is nothing to release; the
  // descriptor closes with the local connection object.
  if (!local || !peer) {
    refusals_.refused(std::nullopt, "tuple",
                      "MeteredProxy: could not read peer 4-tuple — closing (fail closed)");
    return;
  }
  // The peer comes first, so the tuple describes the connection from the client's side.
  connection.tuple = FlowEnds{peer->first, peer->second, local->first, local->second};
  const auto account = config_.peerAccount(connection.tuple);
  if (!account) {
    refusals_.refused(std::nullopt, "account",
                      "MeteredProxy: could not tell which account opened the connection — "
                      "closing (fail closed)");
    return;
  }
  connection.account = *account;
  // Slots are shared by account, so the account has to be known first. The socket number is stored
  // with the slot, so that a later connection can take the slot back.
  const auto slot = takePreTunnelSlot(fd, *account);
  if (!slot) {
    refusals_.refused(account, "pre-tunnel cap",
                      "MeteredProxy: pre-tunnel worker cap (" +
                          std::to_string(config_.maxPreTunnelWorkers) +
                          ") reached — closing new connection (fail closed)");
    return;
  }
  connection.slot = *slot;
  tuneTunnelSocket(fd);
  handleConnection(std::move(connection));
}

std::optional<AccountShares::Slot> MeteredProxyServer::takePreTunnelSlot(int fd,
                                                                         std::uint32_t account) {
  std::lock_guard guard(admissionLock_);
  const auto taken = preTunnelSockets_.take(account, fd);
  if (!taken) {
    return std::nullopt;
  }
  if (taken->reclaimed) {
    // Its thread sees the connection end and leaves; the socket stays its
    // to close, so the number cannot name another socket meanwhile.
    ::shutdown(*taken->reclaimed, SHUT_RDWR);
  }
  return taken->slot;
}

// The slot is released before the socket is closed. In the other order the table would briefly
// hold a closed number, which the system could give to a new connection, and a reclaim would then
// shut down the wrong one. A slot already taken back needs no special care here.
void MeteredProxyServer::closeBeforeTunnel(Connection &connection) {
  {
    std::lock_guard guard(admissionLock_);
    preTunnelSockets_.release(connection.slot);
  }
  connection.fd.reset();
}

void MeteredProxyServer::handleConnection(Connection connection) {
  const int fd = connection.fd.get();
  const auto connectionId = core_->makeHexId();
  if (!connectionId) {
    config_.log("MeteredProxy: CSPRNG failed for connection id — closing (fail closed)");
    return closeBeforeTunnel(connection);
  }
  if (!running()) {
    return closeBeforeTunnel(connection);
  }
  connection.connectionId = *connectionId;
  const auto io = ProxyRequest::HeadReadIO::system();
  // Each round serves one request. Typically the first CONNECT has no credential and draws a 407
  // with reason "none"; the client obtains a capability for that nonce and repeats the CONNECT on
  // the same connection, where admit() accepts it and tunnel() takes over.
  for (;;) {
    const auto head = ProxyRequest::readRequestHead(fd, io, config_.headReadTimeout);
    if (!head) {
      return closeBeforeTunnel(connection);
    }
    if (head->method != "CONNECT") {
      writeAll(fd, kReply405);
      return closeBeforeTunnel(connection);
    }
    std::string reason = "none";
    if (head->proxyAuthCredential) {
      const auto outcome = admit(*head->proxyAuthCredential, head->target,
                                 {connection.connectionId, connection.account});
      if (outcome.admitted) {
        // tunnel() releases the slot and disposes of the socket on all its paths, so nothing is
        // closed here.
        return tunnel(connection, *head, outcome);
      }
      reason = outcome.rechallenge.text();
    }
    // The running check comes after the challenge is written, so a stopped server leaves the loop
    // instead of waiting for another request head.
    if (!challenge(connection, *head, reason, head->proxyAuthCredential) || !running()) {
      return closeBeforeTunnel(connection);
    }
  }
}

// Returns false when the connection must be closed: after a 403, when the store refuses the
// record, or when the reply cannot be written.
bool MeteredProxyServer::challenge(const Connection &connection,
                                   const ProxyRequest::RequestHead &head, const std::string &reason,
                                   const std::optional<std::string> &presented) {
  const auto canonical = MeteredProxyCore::canonicalizeDestination(head.target);
  // A target that cannot be canonicalised and a failed generator both leave nonce empty, and both
  // are answered with 403.
  const auto nonce = canonical ? core_->makeHexId() : std::nullopt;
  if (!nonce) {
    writeAll(connection.fd.get(), kReply403);
    return false;
  }
  MeteredProxyCore::Challenge record;
  record.nonce = *nonce;
  record.connectionId = connection.connectionId;
  record.tuple = connection.tuple;
  record.canonicalDest = *canonical;
  record.presentedCredential = presented;
  record.account = connection.account;
  // The record is stored before the reply is sent, because the client may try to mint as soon as
  // it sees the nonce.
  if (!core_->recordChallenge(std::move(record))) {
    refusals_.refused(connection.account, "challenges",
                      "MeteredProxy: connection " + connection.connectionId.substr(0, 8) +
                          " holds too many challenges — closing (fail closed)");
    return false;
  }
  // The line shows eight characters of the nonce, enough to match it with the mint line for the
  // same challenge. The reason is escaped because it can contain text supplied by the authoriser.
  challengeLines_.refused(connection.account, "challenge",
                          "mint_capability mint[" + nonce->substr(0, 8) + "]: challenge dest=" +
                              *canonical + " conn=" + connection.connectionId.substr(0, 8) +
                              " reason=" + log::escapeOutside(reason));
  return writeAll(connection.fd.get(), challengeReply(*nonce));
}

void MeteredProxyServer::tunnel(Connection &connection, const ProxyRequest::RequestHead &head,
                                const AdmissionOutcome &admission) {
  const int fd = connection.fd.get();
  {
    // One locked section tests the cap, gives up the slot and counts the tunnel, so a connection
    // is never seen in both counts or in neither while it changes over.
    std::unique_lock guard(admissionLock_);
    if (tunnelWorkers_ >= config_.maxTunnelWorkers) {
      // closeBeforeTunnel() takes the same lock, and neither logging nor writing to the client
      // should hold up other connections.
      guard.unlock();
      config_.log("MeteredProxy: tunnel worker cap (" + std::to_string(config_.maxTunnelWorkers) +
                  ") reached — denying CONNECT (fail closed)");
      writeAll(fd, kReply503);
      return closeBeforeTunnel(connection);
    }
    // A connection whose slot was taken back meanwhile has been shut: it
    // gets no tunnel.
    if (!preTunnelSockets_.release(connection.slot)) {
      guard.unlock();
      connection.fd.reset();
      return;
    }
    ++tunnelWorkers_;
  }
  // From here the tunnel is counted, so each return below has to call this exactly once.
  const auto leaveTunnel = [this] {
    std::lock_guard guard(admissionLock_);
    --tunnelWorkers_;
  };
  // Admission checked the canonical destination, so that is what is dialled:
  // the raw target may spell the host differently.
  const std::string host =
      hostOf(MeteredProxyCore::canonicalizeDestination(head.target).value_or(""));
  files::Descriptor dialled(
      host.empty() ? -1 : config_.upstreamConnector(host, ProxyRequest::kDefaultPort));
  if (!dialled.valid()) {
    writeAll(fd, kReply502);
    connection.fd.reset();
    return leaveTunnel();
  }
  tuneTunnelSocket(dialled.get());
  // The registry holds both sockets from here and closes them when the
  // tunnel is finished.
  const auto registered =
      registry_->registerTunnel(admission.sessionId, host, admission.policyGeneration,
                                std::move(connection.fd), std::move(dialled));
  // Dialling takes time, and the policy may have changed since admission. If admission was given
  // under generation 7 and the current one is 8, both sockets are reset and the client never sees
  // the 200.
  if (config_.policyGeneration() != admission.policyGeneration) {
    armAbortiveClose(registered.client.get());
    armAbortiveClose(registered.upstream.get());
    registry_->finish(registered.id);
    return leaveTunnel();
  }
  // The 200 is sent only after the upstream is connected and the generation confirmed. If the
  // write fails, the relay is skipped and the registry still closes both sockets.
  if (writeAll(registered.client.get(), kReply200)) {
    // A tunnel may stream for as long as its grant runs: it must not hold a
    // CPU ahead of every ordinary thread.
    config_.setThreadUrgency(platform::ThreadUrgency::normal);
    ProxyRelay::run(registered.client, registered.upstream, head.leftover,
                    [this] { return running(); });
  }
  // Finished before the count drops, so a tunnel keeps its place under the cap until its sockets
  // have been handed back.
  registry_->finish(registered.id);
  leaveTunnel();
}

MeteredProxyServer::AdmissionOutcome MeteredProxyServer::admit(const std::string &credential,
                                                               const std::string &rawTarget,
                                                               const Presenter &presenter) {
  using Reason = RechallengeReason::Kind;
  const auto rechallenge = [](Reason kind, std::string reason = {}) {
    AdmissionOutcome outcome;
    outcome.rechallenge = {kind, std::move(reason)};
    return outcome;
  };
  // The checks run from cheap to costly, and the authoriser, which may block this thread for the
  // whole admission timeout, comes last.
  const auto canonical = MeteredProxyCore::canonicalizeDestination(rawTarget);
  if (!canonical) {
    return rechallenge(Reason::badTarget);
  }
  // A successful lookup renews the capability's last use, even when a later check denies the
  // request.
  const auto capability = core_->lookupCapability(credential);
  if (!capability) {
    return rechallenge(Reason::unknown);
  }
  // Both must match: a value copied to another connection is denied even when the same account
  // opened it.
  if (capability->connectionId != presenter.connectionId ||
      capability->localAccount != presenter.account) {
    return rechallenge(Reason::denied, "the capability answered another connection's challenge");
  }
  // Without this hook the check is skipped, whereas a missing authoriser below refuses the
  // request.
  if (config_.accountAtSeat && !config_.accountAtSeat(presenter.account)) {
    return rechallenge(Reason::denied, "the connection's account is not the one at the seat");
  }
  if (!config_.tunnelAuthorizer) {
    return rechallenge(Reason::noAuthorizer);
  }
  struct Box {
    std::mutex lock;
    std::optional<TunnelAdmission> verdict;
    dispatch::Semaphore sem;
  };
  // Shared with the callback, which may run after this function has timed out and returned; a
  // local object would be gone by then.
  auto box = std::make_shared<Box>();
  // The authoriser receives the capability together with the requested host. No comparison with
  // mintedDest is made here.
  config_.tunnelAuthorizer(*capability, hostOf(*canonical), [box](TunnelAdmission verdict) {
    std::lock_guard guard(box->lock);
    // The first verdict counts. A repeated call changes nothing and does not signal again.
    if (!box->verdict) {
      box->verdict = std::move(verdict);
      box->sem.signal();
    }
  });
  if (!box->sem.waitFor(config_.admissionTimeout)) {
    std::lock_guard guard(box->lock);
    // Filling in a verdict makes a late callback a no-op. One that arrived just after the wait
    // ended is overwritten, so the answer remains a timeout.
    box->verdict = TunnelAdmission::denied("engineTimeout");
    return rechallenge(Reason::engineTimeout);
  }
  std::lock_guard guard(box->lock);
  // Only an authorised verdict admits. Its session and policy generation go on to tunnel(), which
  // registers the tunnel under them and compares the generation again.
  if (box->verdict && box->verdict->kind == TunnelAdmission::Kind::authorized) {
    return {true, box->verdict->sessionId, box->verdict->policyGeneration, {}};
  }
  return rechallenge(Reason::denied, box->verdict ? box->verdict->reason : "engineTimeout");
}

int MeteredProxyServer::preTunnelWorkers() const {
  std::lock_guard guard(admissionLock_);
  return preTunnelSockets_.held();
}

int MeteredProxyServer::tunnelWorkers() const {
  std::lock_guard guard(admissionLock_);
  return tunnelWorkers_;
}

// Sends until nothing is left, since send() may take a part: if 30 of the 39 bytes of the 200
// reply go out, the next round sends the other 9. An interrupted call is repeated, and any other
// failure returns false. MSG_NOSIGNAL turns a write to a closed connection into an error instead
// of a SIGPIPE that could end the process.
bool MeteredProxyServer::writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

} // namespace qm
