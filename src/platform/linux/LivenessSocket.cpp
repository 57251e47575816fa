#include "platform/linux/LivenessSocket.h"

#include <cerrno>
#include <cstring>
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

std::string listenFor(const std::string &path) {
  sockaddr_un address{};
  if (!addressOf(path, address)) {
    return "the path is too long";
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::string("no socket: ") + std::strerror(errno);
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
    return std::string("cannot bind: ") + std::strerror(bindError);
  }
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    const int error = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return std::string("cannot listen: ") + std::strerror(error);
  }
  // Kept open until the process ends: its end is what the filter sees.
  return {};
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
