#pragma once

#include "platform/PeerCredentials.h"

#include <optional>
#include <string>

namespace qm::platform {

// SO_PEERCRED with the peer's start time and program file from /proc, and a
// pidfd of the peer (SO_PEERPIDFD) where the kernel has one; namespaces and
// tracer from /proc.
class LinuxPeerCredentials : public PeerCredentials {
public:
  explicit LinuxPeerCredentials(std::string procRoot = "/proc");

  std::optional<Peer> peerOf(int fd) const override;
  bool stillSame(const Peer &peer) const override;
  // Its mount and user namespaces are those of `self` under the proc root,
  // and its status names no tracer.
  bool runsAsInstalled(const Peer &peer) const override;

private:
  std::optional<std::uint64_t> startTimeOf(int pid) const;
  // The device and inode of the file /proc/<pid>/exe opens.
  std::optional<Peer::ProgramFile> programOf(int pid) const;

  std::string procRoot_;
  // This process's mount and user namespaces, read once: it never changes
  // them.
  std::optional<std::string> ownNamespaces_[2];
};

} // namespace qm::platform
