#include "platform/linux/LinuxPeerCredentials.h"

#include "base/files/Descriptor.h"
#include "platform/linux/ProcFile.h"

#include <climits>
#include <cstdlib>
#include <poll.h>
#include <string_view>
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

// The namespace a link under /proc/<pid>/ns names, e.g. "mnt:[4026531841]".
std::optional<std::string> namespaceOf(const std::string &link) {
  char target[PATH_MAX];
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
    return std::nullopt;
  }
  return std::string(target, static_cast<std::size_t>(length));
}

// The "TracerPid:" line of /proc/<pid>/status; nullopt when unreadable.
std::optional<long> tracerOf(const std::string &statusPath) {
  const auto status = procfs::readSmall(statusPath, 16384);
  if (!status) {
    return std::nullopt;
  }
  constexpr std::string_view key = "\nTracerPid:";
  const auto at = status->find(key);
  if (at == std::string::npos) {
    return std::nullopt;
  }
  const char *begin = status->c_str() + at + key.size();
  char *end = nullptr;
  const long tracer = std::strtol(begin, &end, 10);
  return end == begin ? std::nullopt : std::optional<long>(tracer);
}

} // namespace

std::optional<PeerCredentials::Peer::ProgramFile> LinuxPeerCredentials::programOf(int pid) const {
  const auto program = procfs::programFileOf(procRoot_, pid);
  if (!program) {
    return std::nullopt;
  }
  return Peer::ProgramFile{static_cast<std::uint64_t>(program->st_dev),
                           static_cast<std::uint64_t>(program->st_ino)};
}

LinuxPeerCredentials::LinuxPeerCredentials(std::string procRoot)
    : procRoot_(std::move(procRoot)), ownNamespaces_{namespaceOf(procRoot_ + "/self/ns/mnt"),
                                                     namespaceOf(procRoot_ + "/self/ns/user")} {}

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
    files::Descriptor pin(pidfd);
    peer.pin = std::make_shared<const files::Descriptor>(std::move(pin));
    // Read the start time while the pidfd holds the process: a pid reused
    // before this point has exited already and is refused by stillSame.
    if (hasExited(pidfd)) {
      return std::nullopt;
    }
  }
  const auto started = startTimeOf(peer.pid);
  peer.program = programOf(peer.pid);
  if (!started || !peer.program) {
    return std::nullopt;
  }
  peer.startTimeMicros = *started;
  return peer;
}

bool LinuxPeerCredentials::stillSame(const Peer &peer) const {
  if (peer.writerPid && *peer.writerPid != peer.pid) {
    return false;
  }
  // A process that exec'd another program since it was read is not the one
  // that connected as far as any tier is concerned.
  if (peer.program && programOf(peer.pid) != peer.program) {
    return false;
  }
  // While the pidfd's process has not exited its pid names no other, so
  // what was read above by pid was read of it.
  if (peer.pin) {
    return !hasExited(*static_cast<const int *>(peer.pin.get()));
  }
  return startTimeOf(peer.pid) == peer.startTimeMicros;
}

bool LinuxPeerCredentials::runsAsInstalled(const Peer &peer) const {
  const std::string process = procRoot_ + "/" + std::to_string(peer.pid);
  const std::optional<std::string> *ours = ownNamespaces_;
  for (const char *kind : {"mnt", "user"}) {
    const auto theirs = namespaceOf(process + "/ns/" + kind);
    if (!theirs || !*ours || *theirs != **ours) {
      return false;
    }
    ++ours;
  }
  return tracerOf(process + "/status") == 0L;
}

} // namespace qm::platform
