#include "platform/linux/LivenessSocket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qm::platform::livenessSocket {
namespace {

bool addressOf(const std::string &path, sockaddr_un &address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    return false;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

} // namespace

Listener::Made Listener::listen(const std::string &path, std::shared_ptr<log::RefusalLog> refusals,
                                uid_t peerUid) {
  sockaddr_un address{};
  if (!addressOf(path, address)) {
    return {nullptr, "the path is too long"};
  }
  files::Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) {
    return {nullptr, std::string("no socket: ") + std::strerror(errno)};
  }
  const int fd = socket.get();
  // Only a stale socket is replaced; anything else at the path stays.
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
    ::unlink(path.c_str());
  }
  // Bound under a narrow umask, so no other user can ever connect.
  const mode_t previous = ::umask(077);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
  const int bindError = errno;
  ::umask(previous);
  if (!bound) {
    return {nullptr, std::string("cannot bind: ") + std::strerror(bindError)};
  }
  // On a failure from here the socket is closed before its path goes.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, maxConnections) != 0) {
    const int error = errno;
    socket.reset();
    ::unlink(path.c_str());
    return {nullptr, std::string("cannot listen: ") + std::strerror(error)};
  }
  // Made now, while descriptors are to be had; kept for the process's life.
  files::Descriptor nullFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  std::vector<files::Descriptor> spares;
  while (nullFd && static_cast<int>(spares.size()) < maxConnections) {
    files::Descriptor spare(::fcntl(nullFd.get(), F_DUPFD_CLOEXEC, 3));
    if (!spare) {
      break;
    }
    spares.push_back(std::move(spare));
  }
  if (static_cast<int>(spares.size()) < maxConnections) {
    const int error = errno;
    spares.clear();
    nullFd.reset();
    socket.reset();
    ::unlink(path.c_str());
    return {nullptr, std::string("no descriptors for its connections: ") + std::strerror(error)};
  }
  // Kept open until the process ends: its end is what the filter sees.
  return {std::unique_ptr<Listener>(new Listener(std::move(socket), std::move(nullFd),
                                                 std::move(spares), std::move(refusals), peerUid)),
          {}};
}

Listener::Listener(files::Descriptor listenFd, files::Descriptor nullFd,
                   std::vector<files::Descriptor> spares, std::shared_ptr<log::RefusalLog> refusals,
                   uid_t peerUid)
    : listenFd_(std::move(listenFd)), nullFd_(std::move(nullFd)), spares_(std::move(spares)),
      refusals_(std::move(refusals)), peerUid_(peerUid) {}

void Listener::watch(std::vector<pollfd> &fds) {
  fds.push_back({listenFd_.get(), POLLIN, 0});
  // The peers never write: readiness is their end.
  for (const auto &[slot, connection] : held_) {
    fds.push_back({connection.get(), POLLIN, 0});
  }
}

void Listener::ready(std::span<const pollfd> fds) {
  if (fds.empty()) {
    return;
  }
  // Ended ones first, so their places are free for the newcomers. The held
  // connections follow the listener in `fds`, in the order watch put them.
  std::vector<AccountShares::Slot> ended;
  std::size_t at = 1;
  for (const auto &[slot, connection] : held_) {
    if (at == fds.size()) {
      break;
    }
    if (fds[at].revents != 0 && fds[at].fd == connection.get()) {
      ended.push_back(slot);
    }
    ++at;
  }
  for (const AccountShares::Slot slot : ended) {
    if (auto connection = held_.release(slot)) {
      release(std::move(*connection));
    }
  }
  if (fds[0].revents != 0) {
    acceptPending();
  }
  balance();
}

void Listener::acceptPending() {
  // Bounded per wake, so a flood of connections holds up no other work of
  // the loop for long.
  for (int round = 0; round < 2 * maxConnections; ++round) {
    files::Descriptor connection(
        ::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (connection) {
      admit(std::move(connection));
      balance();
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    // Out of descriptors: a spare makes room for the connection.
    if ((errno == EMFILE || errno == ENFILE) && !spares_.empty()) {
      spares_.pop_back();
      continue;
    }
    return;
  }
}

void Listener::admit(files::Descriptor connection) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    connection.reset();
    refuse(std::nullopt, "its peer could not be read");
    return;
  }
  // The socket's mode lets no one else in; a connection of another account
  // all the same (the mode changed) is no filter.
  if (peer.uid != peerUid_) {
    connection.reset();
    refuse(peer.uid, "another account's");
    return;
  }
  // A connection refused its place is let go here.
  auto taken = held_.takeReplacingOwnOldest(static_cast<AccountShares::Account>(peer.pid),
                                            std::move(connection));
  if (!taken) {
    refuse(peer.uid, "its process holds its share");
    return;
  }
  if (taken->reclaimed) {
    release(std::move(*taken->reclaimed));
  }
}

void Listener::refuse(std::optional<std::uint32_t> account, std::string_view why) {
  if (refusals_) {
    refusals_->refused(account, "liveness",
                       "Liveness socket: a connection let go at once (" + std::string(why) + ")");
  }
}

void Listener::release(files::Descriptor connection) {
  // The same number, now a spare: the descriptor is never given up. Closed
  // when /dev/null cannot be put in its place.
  if (::dup3(nullFd_.get(), connection.get(), O_CLOEXEC) >= 0) {
    spares_.push_back(std::move(connection));
  }
}

void Listener::balance() {
  while (held_.held() + static_cast<int>(spares_.size()) > maxConnections && !spares_.empty()) {
    spares_.pop_back();
  }
  while (held_.held() + static_cast<int>(spares_.size()) < maxConnections) {
    files::Descriptor spare(::fcntl(nullFd_.get(), F_DUPFD_CLOEXEC, 3));
    if (!spare) {
      return;
    }
    spares_.push_back(std::move(spare));
  }
}

Probe::Probe(std::string path, std::function<double()> now, uid_t daemonUid)
    : path_(std::move(path)), now_(std::move(now)), daemonUid_(daemonUid) {}

bool Probe::alive() {
  std::lock_guard guard(lock_);
  if (fd_) {
    // The daemon never writes: any readiness is the end of the connection.
    pollfd ready{fd_.get(), POLLIN, 0};
    if (::poll(&ready, 1, 0) == 0) {
      return true;
    }
    fd_.reset();
  }
  connectIfDue();
  return fd_.valid();
}

void Probe::connectIfDue() {
  const double now = now_();
  if (now - lastAttempt_ < 1.0) {
    return;
  }
  lastAttempt_ = now;
  sockaddr_un address{};
  if (!addressOf(path_, address)) {
    return;
  }
  files::Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) {
    return;
  }
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::connect(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
      ::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      peer.uid != daemonUid_) {
    return;
  }
  fd_ = std::move(socket);
}

} // namespace qm::platform::livenessSocket
