#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace qm::platform {

// Who is at the other end of a connected local socket: the process that
// connected, pinned so a later check can tell whether it is still the same one.
//
// Binding to the process image: a process keeps its pid and start time
// across exec(), so a client may connect, write its request and then exec
// an installed program. The credentials the kernel took at connect() (uid
// and gid) are kept, and so is the program file the process ran when the
// connection was accepted; every later check asks again that the pid still
// names the connecting process (same start time, pidfd not exited), that it
// still runs that same file, and that the writer of the request is that
// process. What this cannot close: a process that execs between its
// connect() and the accept; so every tier is also bound to the uid taken at
// connect (root or the person), and a program installed set-group-ID shows
// its group in `gid` only when it connected as that program.
//
// What the program's identity proves: only that the process was started from
// the installed file. Against its own user it proves little: that user can
// load code into it, trace it, or start it in namespaces of their own. So a
// peer in other namespaces or under a tracer is refused a tier
// (`runsAsInstalled`), a program that must hold against its own user is
// installed set-group-ID (its group then shows in `gid`), and every tier a
// program its user runs can hold asks who that user is.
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
    // The device and inode of the program file it ran when read; absent
    // when none was read.
    struct ProgramFile {
      std::uint64_t device = 0;
      std::uint64_t inode = 0;
      bool operator==(const ProgramFile &) const = default;
    };
    std::optional<ProgramFile> program;
    // The pid the kernel named as the writer of the request, once it is read.
    std::optional<int> writerPid;
    // Keeps whatever pins the process (a pidfd) for as long as the peer is held.
    std::shared_ptr<const void> pin;
  };

  virtual ~PeerCredentials() = default;

  // The connecting process of socket `fd`; absent when it cannot be read.
  virtual std::optional<Peer> peerOf(int fd) const = 0;
  // Whether `peer` still runs as the same process it was when read, runs the
  // same program file, and wrote the request itself when its writer is known.
  virtual bool stillSame(const Peer &peer) const = 0;
  // Whether `peer` runs as its program was installed to run: in the reader's
  // own mount and user namespaces (where the install path names the installed
  // file) and traced by no one (so no other code steers it).
  virtual bool runsAsInstalled(const Peer &peer) const = 0;
};

} // namespace qm::platform
