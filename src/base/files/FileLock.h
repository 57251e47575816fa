#pragma once

#include "base/files/Descriptor.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>

namespace qm::files {

// An advisory flock(2) on a lock file, held until destruction.
//
// flock works on a descriptor opened for reading, so whoever may open a lock
// file may hold it and stall its owner: a lock file is its owner's alone, at
// exactly the mode asked for. One found otherwise (an older install left it
// wider, or another account owns it) is replaced by a fresh file before it is
// locked, so a descriptor opened while it was wider locks only the file the
// path no longer names.
class FileLock {
public:
  enum class Mode { shared, exclusive };

  // Creates the lock file with `createMode` (whatever the umask) if needed and
  // blocks until the lock is held.
  static std::optional<FileLock> acquire(const std::string &lockPath, Mode mode = Mode::exclusive,
                                         mode_t createMode = 0600);
  // Gives up at once when another holder has it (`error`, when given, is
  // then EWOULDBLOCK; else the errno of the failed open or lock).
  static std::optional<FileLock> tryAcquire(const std::string &lockPath,
                                            Mode mode = Mode::exclusive, mode_t createMode = 0600,
                                            int *error = nullptr);

private:
  explicit FileLock(Descriptor held) : held_(std::move(held)) {}
  // Closing the descriptor releases the lock.
  Descriptor held_;
};

// Opens the lock file at `lockPath` for reading and writing without following
// a link, creating it with `mode` when missing; an existing one that is not a
// regular file owned by this process's user at exactly `mode` is first
// replaced by a fresh one (or, when no new file can be made, changed in
// place). The descriptor, or -1 with errno set.
int openOwnLockFile(const std::string &lockPath, mode_t mode);

// The same for a lock file that may exist already, as an upgrade leaves
// them: one that exists is made its owner's alone as above, a missing one is
// left missing. False (errno set) when one exists and could not be made so.
bool secureExistingLockFile(const std::string &lockPath, mode_t mode);

} // namespace qm::files
