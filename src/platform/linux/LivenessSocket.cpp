#include "platform/linux/LivenessSocket.h"

#include <algorithm>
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
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return {nullptr, std::string("no socket: ") + std::strerror(errno)};
  }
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
    ::close(fd);
    return {nullptr, std::string("cannot bind: ") + std::strerror(bindError)};
  }
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, maxConnections) != 0) {
    const int error = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return {nullptr, std::string("cannot listen: ") + std::strerror(error)};
  }
  // Made now, while descriptors are to be had; kept for the process's life.
  const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::vector<int> spares;
  while (nullFd >= 0 && static_cast<int>(spares.size()) < maxConnections) {
    const int spare = ::fcntl(nullFd, F_DUPFD_CLOEXEC, 3);
    if (spare < 0) {
      break;
    }
    spares.push_back(spare);
  }
  if (static_cast<int>(spares.size()) < maxConnections) {
    const int error = errno;
    for (const int spare : spares) {
      ::close(spare);
    }
    if (nullFd >= 0) {
      ::close(nullFd);
    }
    ::close(fd);
    ::unlink(path.c_str());
    return {nullptr, std::string("no descriptors for its connections: ") + std::strerror(error)};
  }
  // Kept open until the process ends: its end is what the filter sees.
  return {std::unique_ptr<Listener>(
              new Listener(fd, nullFd, std::move(spares), std::move(refusals), peerUid)),
          {}};
}

Listener::Listener(int listenFd, int nullFd, std::vector<int> spares,
                   std::shared_ptr<log::RefusalLog> refusals, uid_t peerUid)
    : listenFd_(listenFd), nullFd_(nullFd), spares_(std::move(spares)),
      refusals_(std::move(refusals)), peerUid_(peerUid) {}

Listener::~Listener() {
  for (const Held &connection : held_) {
    ::close(connection.fd);
  }
  for (const int spare : spares_) {
    ::close(spare);
  }
  ::close(nullFd_);
  ::close(listenFd_);
}

void Listener::watch(std::vector<pollfd> &fds) {
  fds.push_back({listenFd_, POLLIN, 0});
  // The peers never write: readiness is their end.
  for (const Held &connection : held_) {
    fds.push_back({connection.fd, POLLIN, 0});
  }
}

void Listener::ready(std::span<const pollfd> fds) {
  if (fds.empty()) {
    return;
  }
  // Ended ones first, so their places are free for the newcomers.
  for (std::size_t i = std::min(fds.size() - 1, held_.size()); i > 0; --i) {
    if (fds[i].revents != 0 && fds[i].fd == held_[i - 1].fd) {
      release(i - 1);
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
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      admit(fd);
      balance();
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    // Out of descriptors: a spare makes room for the connection.
    if ((errno == EMFILE || errno == ENFILE) && !spares_.empty()) {
      ::close(spares_.back());
      spares_.pop_back();
      continue;
    }
    return;
  }
}

void Listener::admit(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    refuse(fd, std::nullopt, "its peer could not be read");
    return;
  }
  // The socket's mode lets no one else in; a connection of another account
  // all the same (the mode changed) is no filter.
  if (peer.uid != peerUid_) {
    refuse(fd, peer.uid, "another account's");
    return;
  }
  const auto taken = shares_.takeReplacingOwnOldest(static_cast<AccountShares::Account>(peer.pid));
  if (!taken) {
    refuse(fd, peer.uid, "its process holds its share");
    return;
  }
  if (taken->reclaimed) {
    for (std::size_t i = 0; i < held_.size(); ++i) {
      if (held_[i].slot == *taken->reclaimed) {
        release(i);
        break;
      }
    }
  }
  held_.push_back({fd, taken->slot});
}

void Listener::refuse(int fd, std::optional<std::uint32_t> account, std::string_view why) {
  ::close(fd);
  if (refusals_) {
    refusals_->refused(account, "liveness",
                       "Liveness socket: a connection let go at once (" + std::string(why) + ")");
  }
}

void Listener::release(std::size_t index) {
  const Held connection = held_[index];
  held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(index));
  shares_.release(connection.slot);
  // The same number, now a spare: the descriptor is never given up.
  if (::dup3(nullFd_, connection.fd, O_CLOEXEC) >= 0) {
    spares_.push_back(connection.fd);
  } else {
    ::close(connection.fd);
  }
}

void Listener::balance() {
  while (static_cast<int>(held_.size() + spares_.size()) > maxConnections && !spares_.empty()) {
    ::close(spares_.back());
    spares_.pop_back();
  }
  while (static_cast<int>(held_.size() + spares_.size()) < maxConnections) {
    const int spare = ::fcntl(nullFd_, F_DUPFD_CLOEXEC, 3);
    if (spare < 0) {
      return;
    }
    spares_.push_back(spare);
  }
}

Probe::Probe(std::string path, std::function<double()> now, uid_t daemonUid)
    : path_(std::move(path)), now_(std::move(now)), daemonUid_(daemonUid) {}

Probe::~Probe() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool Probe::alive() {
  std::lock_guard guard(lock_);
  if (fd_ >= 0) {
    // The daemon never writes: any readiness is the end of the connection.
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, 0) == 0) {
      return true;
    }
    ::close(fd_);
    fd_ = -1;
  }
  connectIfDue();
  return fd_ >= 0;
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
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return;
  }
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != daemonUid_) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

} // namespace qm::platform::livenessSocket
