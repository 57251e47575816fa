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
// exactly the mode asked for. What is found there is locked first, so a copy
// of the program that holds it (an older one during an upgrade) keeps it and
// this one waits or refuses; only then is what is wrong replaced by a fresh
// file, locked before it takes the name: a file wider than asked (an older
// install left it so) or another account's, whose holders, when all are
// other accounts' processes, are passed over; and what was planted in its
// place, a link, a FIFO, a folder, a socket or a device, none of which is
// followed or read.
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

// The lock on the lock file at `lockPath`, made its owner's alone at `mode`
// as above, creating it when missing; blocks while another holder has it
// when `wait`. The locked descriptor, or none with errno set (EWOULDBLOCK:
// another holder has it).
Descriptor lockOwnLockFile(const std::string &lockPath, mode_t mode, FileLock::Mode lockMode,
                           bool wait);

// The same for a lock file that may exist already, as an upgrade leaves
// them: one that exists and is free is made its owner's alone and let go, a
// missing one is left missing, and one held now is left to its next taker,
// who makes it so. False (errno set) when one exists and could not be made so.
bool secureExistingLockFile(const std::string &lockPath, mode_t mode);

} // namespace qm::files
