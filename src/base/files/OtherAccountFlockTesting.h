/*
 * Forks a child that drops to uid and gid 65534, tries the lock and reports 'y' or 'n' through the
 * ready pipe. The constructor blocks on that byte, so held() is settled once it returns; with wait
 * set, that lasts until the child gets the lock. The destructor writes to the release pipe, which
 * lets the child exit and so end its lock.
 */
#pragma once

#include "base/files/Descriptor.h"

#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qm::files::testing {

// A process of another account (nobody's) that opens a file read-only and
// holds an exclusive flock on it until this object goes. Needs root.
class OtherAccountFlock {
public:
  explicit OtherAccountFlock(const std::string &path, bool wait = false) {
    int ready[2];
    int release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
      return;
    }
    const files::Descriptor readyRead(ready[0]);
    files::Descriptor readyWrite(ready[1]);
    if (::pipe2(release, O_CLOEXEC) != 0) {
      return;
    }
    files::Descriptor releaseRead(release[0]);
    release_ = files::Descriptor(release[1]);
    child_ = ::fork();
    if (child_ == 0) {
      char held = 'n';
      // The group goes first, since after setuid the child may no longer change it.
      if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
        const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        held = file >= 0 && ::flock(file, wait ? LOCK_EX : LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
      }
      (void)!::write(readyWrite.get(), &held, 1);
      (void)!::read(releaseRead.get(), &held, 1);
      ::_exit(0);
    }
    // With this copy closed, a child that dies before reporting gives end of file below, not an
    // endless read.
    readyWrite.reset();
    releaseRead.reset();
    char held = 'n';
    held_ = child_ > 0 && ::read(readyRead.get(), &held, 1) == 1 && held == 'y';
  }
  OtherAccountFlock(const OtherAccountFlock &) = delete;
  OtherAccountFlock &operator=(const OtherAccountFlock &) = delete;
  ~OtherAccountFlock() {
    if (release_) {
      (void)!::write(release_.get(), "x", 1);
      release_.reset();
    }
    if (child_ > 0) {
      ::waitpid(child_, nullptr, 0);
    }
  }

  // Whether the other account took the lock.
  bool held() const { return held_; }

private:
  pid_t child_ = -1;
  files::Descriptor release_;
  bool held_ = false;
};

} // namespace qm::files::testing
