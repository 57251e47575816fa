#include "platform/linux/LinuxPeerCredentials.h"

#include "platform/linux/ProcFile.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace qm::platform {

namespace {

// A pidfd reads as ready once its process has exited.
bool hasExited(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  return ::poll(&entry, 1, 0) != 0;
}

} // namespace

LinuxPeerCredentials::LinuxPeerCredentials(std::string procRoot) : procRoot_(std::move(procRoot)) {}

std::optional<std::uint64_t> LinuxPeerCredentials::startTimeOf(int pid) const {
  const auto stat = procfs::readSmall(procRoot_ + "/" + std::to_string(pid) + "/stat");
  return stat ? procfs::startTimeMicros(*stat) : std::nullopt;
}

std::optional<PeerCredentials::Peer> LinuxPeerCredentials::peerOf(int fd) const {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials || credentials.pid <= 0) {
    return std::nullopt;
  }
  Peer peer;
  peer.pid = credentials.pid;
  peer.uid = credentials.uid;
  peer.gid = credentials.gid;
  int pidfd = -1;
  length = sizeof pidfd;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0) {
    peer.pin = std::shared_ptr<const void>(new int(pidfd), [](const void *held) {
      const int *descriptor = static_cast<const int *>(held);
      ::close(*descriptor);
      delete descriptor;
    });
    // Read the start time while the pidfd holds the process: a pid reused
    // before this point has exited already and is refused by stillSame.
    if (hasExited(pidfd)) {
      return std::nullopt;
    }
  }
  const auto started = startTimeOf(peer.pid);
  if (!started) {
    return std::nullopt;
  }
  peer.startTimeMicros = *started;
  return peer;
}

bool LinuxPeerCredentials::stillSame(const Peer &peer) const {
  if (peer.writerPid && *peer.writerPid != peer.pid) {
    return false;
  }
  if (peer.pin && hasExited(*static_cast<const int *>(peer.pin.get()))) {
    return false;
  }
  return startTimeOf(peer.pid) == peer.startTimeMicros;
}

} // namespace qm::platform
