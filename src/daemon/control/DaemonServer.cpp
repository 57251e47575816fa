#include "daemon/control/DaemonServer.h"

#include "base/net/PollUntil.h"
#include "base/net/StreamSocket.h"
#include "base/net/UnixStreamListener.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace qm {

namespace {

constexpr double acceptBackoffFirstSeconds = 0.1;
constexpr double acceptBackoffMaxSeconds = 2;
// Room for the bursts of the peers (the app, every browser's host and its
// relays) between two wakes of the accept loop.
constexpr int listenBacklog = 256;

double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int millisecondsUntil(double deadline, double now) {
  return static_cast<int>(std::clamp((deadline - now) * 1000.0, 0.0, 60000.0)) + 1;
}

// Out of file descriptors or memory: accepting again at once would spin.
bool isResourceShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

using Channels = std::vector<std::shared_ptr<PolledChannel>>;

// Adds each channel's descriptors to `fds`; where each one's begin.
std::vector<std::size_t> watchAll(const Channels &channels, std::vector<pollfd> &fds) {
  std::vector<std::size_t> from;
  for (const auto &channel : channels) {
    from.push_back(fds.size());
    channel->watch(fds);
  }
  return from;
}

// Tells each channel what poll said of the descriptors it added.
void tellAll(const Channels &channels, std::span<const pollfd> fds,
             const std::vector<std::size_t> &from) {
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const std::size_t end = i + 1 < from.size() ? from[i + 1] : fds.size();
    channels[i]->ready(fds.subspan(from[i], end - from[i]));
  }
}

} // namespace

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
                     {net::streamSocket::unsentOrUnread,
                      [](int fd) { endConnection(files::Descriptor(fd)); },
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
  if (wake_) {
    wake_->signal();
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
  if (!running_ && !options_.alsoWatched.empty()) {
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
    const auto from = watchAll(options_.alsoWatched, fds);
    if (net::pollAll(fds, 1000) > 0) {
      tellAll(options_.alsoWatched, fds, from);
    }
  }
}

bool DaemonServer::listen() {
  using Step = net::UnixStreamListener::Refused::Step;
  auto opened = net::UnixStreamListener::open(socketPath_, listenBacklog, 0666);
  if (const auto *refused = std::get_if<net::UnixStreamListener::Refused>(&opened)) {
    switch (refused->step) {
    case Step::create:
      log_("Failed to create socket");
      break;
    case Step::bind:
      log_("Failed to bind socket: " + std::string(std::strerror(refused->error)));
      break;
    case Step::listen:
      log_("Failed to listen on socket");
      break;
    }
    return false;
  }
  {
    std::lock_guard lock(stateLock_);
    listener_.emplace(std::move(std::get<net::UnixStreamListener>(opened)));
  }
  wake_ = net::WakeEvent::make();
  if (!wake_) {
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
    fds.push_back({wake_->fd(), POLLIN, 0});
    fds.push_back({acceptPaused ? -1 : listener_->fd(), POLLIN, 0});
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
    const auto alsoWatchedFrom = watchAll(options_.alsoWatched, fds);
    if (net::pollAll(fds, timeout) < 0) {
      continue;
    }
    if (!running_) {
      break;
    }
    tellAll(options_.alsoWatched, fds, alsoWatchedFrom);
    const double after = monotonicSeconds();
    // Ready and expired clients leave the waiting list, newest last.
    std::vector<Waiting> still;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      auto &client = waiting[i];
      if (fds[i + 2].revents != 0) {
        handOff(std::move(client.fd), std::move(client.peer));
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
      auto accepted = listener_->accept();
      if (!accepted.connection) {
        const int error = accepted.error;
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
      auto peer = credentials_->peerOf(accepted.connection.get());
      // A client sends its request as soon as it connects: most are ready
      // here already and need no further wake of this loop.
      if (net::readyNow(accepted.connection.get(), POLLIN)) {
        handOff(std::move(accepted.connection), std::move(peer));
        continue;
      }
      if (waiting.size() >= options_.maxWaitingClients) {
        waiting.erase(waiting.begin());
      }
      waiting.push_back({std::move(accepted.connection), after, std::move(peer)});
    }
  }
}

void DaemonServer::handOff(files::Descriptor fd, PeerToken peer) {
  // Tasks are copied, an owner is not: the task shares it, and whatever
  // becomes of the task (a server gone, a queue let go) closes it once.
  handlers_->async([weak = weak_from_this(),
                    fd = std::make_shared<files::Descriptor>(std::move(fd)),
                    peer = std::move(peer)] {
    if (auto self = weak.lock()) {
      self->handleClient(std::move(*fd), peer);
    }
  });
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

} // namespace qm
