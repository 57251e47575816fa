#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace qm::platform {

// Who is at the other end of a connected local socket: the process that
// connected, pinned so a later check can tell whether it is still the same one.
//
// What this cannot close: a process keeps its pid and start time across
// exec(), so a client may connect, write its request and then exec another
// program. The identity is therefore read after the request and checked
// against the connecting process again (it must still run, with the same
// start time, and its pidfd must not have exited), and the writer's own
// credentials must name the connecting pid; a process that execs an
// installed program between its write and the server's check is still taken
// for that program.
//
// What the program's identity proves: only that the process was started from
// the installed file. Against its own user it proves little: that user can
// load code into it, trace it, or start it in namespaces of their own. So a
// peer in other namespaces or under a tracer is refused a tier
// (`runsAsInstalled`), a program that must hold against its own user is
// installed set-group-ID (its group then shows in `gid`), and what only a
// person may do also asks who the user is.
class PeerCredentials {
public:
  struct Peer {
    int pid = 0;
    std::uint32_t uid = 0;
    // The effective ids when it connected.
    std::uint32_t gid = 0;
    // Clock ticks since boot, in microseconds; with the pid it names one
    // process for the life of the machine.
    std::uint64_t startTimeMicros = 0;
    // The pid the kernel named as the writer of the request, once it is read.
    std::optional<int> writerPid;
    // Keeps whatever pins the process (a pidfd) for as long as the peer is held.
    std::shared_ptr<const void> pin;
  };

  virtual ~PeerCredentials() = default;

  // The connecting process of socket `fd`; absent when it cannot be read.
  virtual std::optional<Peer> peerOf(int fd) const = 0;
  // Whether `peer` still runs as the same process it was when read, and wrote
  // the request itself when its writer is known.
  virtual bool stillSame(const Peer &peer) const = 0;
  // Whether `peer` runs as its program was installed to run: in the reader's
  // own mount and user namespaces (where the install path names the installed
  // file) and traced by no one (so no other code steers it).
  virtual bool runsAsInstalled(const Peer &peer) const = 0;
};

} // namespace qm::platform
