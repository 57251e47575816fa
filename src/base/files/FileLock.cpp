#include "base/files/FileLock.h"

#include "base/crypto/Random.h"
#include "base/crypto/Sha256.h"
#include "base/files/FlockHolders.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace qm::files {

namespace {

constexpr int openFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
// What was planted in a lock file's place (a FIFO, a folder) is opened only
// to be locked: without following a link, waiting for a writer or taking a
// terminal.
constexpr int plantedFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool ownAtMode(const struct stat &info, mode_t mode) {
  return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 07777) == mode;
}

// A FIFO and a folder can be opened without effect and locked; a device,
// a socket or a link cannot, so no copy of this program holds one.
bool lockable(mode_t type) { return S_ISREG(type) || S_ISFIFO(type) || S_ISDIR(type); }

// Whether `fd` is still the file the path names: a lock taken on a file
// renamed away or replaced meanwhile excludes nobody.
bool stillNamed(int fd, const std::string &lockPath) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(lockPath.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

bool flockRetrying(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

enum class Step { done, again, failed };

bool sameFile(const struct stat &one, const struct stat &other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Where the file system cannot swap two names: the fresh file over a file
// or a link at once; a folder moved aside first and the fresh file linked
// in only where nothing came meanwhile.
Step putInPlace(const std::string &fresh, const std::string &lockPath, bool folder) {
  if (!folder) {
    return ::rename(fresh.c_str(), lockPath.c_str()) == 0 ? Step::done : Step::failed;
  }
  const std::string aside = fresh + ".old";
  if (::rename(lockPath.c_str(), aside.c_str()) != 0) {
    return errno == ENOENT ? Step::again : Step::failed;
  }
  ::rmdir(aside.c_str());
  if (::link(fresh.c_str(), lockPath.c_str()) != 0) {
    return errno == EEXIST ? Step::again : Step::failed;
  }
  ::unlink(fresh.c_str());
  return Step::done;
}

// A fresh lock file, locked with `operation` before anyone can open it, in
// the place of `replaced`, what the path named when it was locked or found
// past locking. The two names are swapped in one step and what came out is
// checked: another copy that replaced it first is put back (`again`: its
// file is the one to lock).
Step replaceWithFresh(const std::string &lockPath, mode_t mode, int operation,
                      const struct stat &replaced, Descriptor &held) {
  const std::string fresh = lockPath + ".new." + crypto::toHex(crypto::randomBytes(8));
  Descriptor file(::open(fresh.c_str(), openFlags | O_CREAT | O_EXCL, mode));
  if (!file) {
    return errno == EEXIST ? Step::again : Step::failed;
  }
  const auto giveUp = [&](Step step) {
    const int error = errno;
    ::unlink(fresh.c_str());
    errno = error;
    return step;
  };
  if (::fchmod(file.get(), mode) != 0 || !flockRetrying(file.get(), operation | LOCK_NB)) {
    return giveUp(Step::failed);
  }
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, lockPath.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) {
      return giveUp(errno == ENOENT ? Step::again : Step::failed);
    }
    const Step placed = putInPlace(fresh, lockPath, S_ISDIR(replaced.st_mode));
    if (placed != Step::done) {
      return giveUp(placed);
    }
    held = std::move(file);
    return Step::done;
  }
  struct stat out {};
  if (::lstat(fresh.c_str(), &out) != 0 || !sameFile(out, replaced)) {
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, lockPath.c_str(), RENAME_EXCHANGE) != 0) {
      return Step::failed;
    }
    return giveUp(Step::again);
  }
  // A folder that holds something stays, under the fresh file's name.
  (void)(S_ISDIR(out.st_mode) ? ::rmdir(fresh.c_str()) : ::unlink(fresh.c_str()));
  held = std::move(file);
  return Step::done;
}

// One try at the lock on what the path names now, with `operation` (its
// LOCK_NB says whether to wait). What is there is locked first: a copy of
// this program that holds it, an older one during an upgrade, say, keeps
// it, and this one waits or refuses. Only then is what is wrong replaced:
// a file wider than `mode` or another account's (whoever may open it may
// hold it and stall its owner), a FIFO or a folder; a link, a socket or a
// device, which nothing of ours can hold, is replaced at once.
Step lockOnce(const std::string &lockPath, mode_t mode, int operation, Descriptor &held) {
  Descriptor created(::open(lockPath.c_str(), openFlags | O_CREAT | O_EXCL, mode));
  if (created) {
    // The umask may have narrowed the mode.
    if (::fchmod(created.get(), mode) != 0 || !flockRetrying(created.get(), operation)) {
      return Step::failed;
    }
    if (!stillNamed(created.get(), lockPath)) {
      return Step::again;
    }
    held = std::move(created);
    return Step::done;
  }
  if (errno != EEXIST) {
    return Step::failed;
  }
  struct stat named {};
  if (::lstat(lockPath.c_str(), &named) != 0) {
    return errno == ENOENT ? Step::again : Step::failed;
  }
  if (!lockable(named.st_mode)) {
    return replaceWithFresh(lockPath, mode, operation, named, held);
  }
  Descriptor file(::open(lockPath.c_str(), S_ISREG(named.st_mode) ? openFlags : plantedFlags));
  struct stat opened {};
  if (!file || ::fstat(file.get(), &opened) != 0) {
    // Replaced or removed since it was looked at.
    return errno == ENOENT || errno == ELOOP || errno == ENXIO ? Step::again : Step::failed;
  }
  if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    return Step::again;
  }
  const bool wanted = ownAtMode(opened, mode);
  bool locked = true;
  if (!flockRetrying(file.get(), operation | LOCK_NB)) {
    if (errno != EWOULDBLOCK) {
      return Step::failed;
    }
    // A wider file's holders may be other accounts' processes: those keep
    // no copy of this program from starting, so no wait begins on them.
    const bool passedOver = !wanted && heldOnlyByOtherAccounts(opened.st_dev, opened.st_ino);
    if (!passedOver && (operation & LOCK_NB) != 0) {
      errno = EWOULDBLOCK;
      return Step::failed;
    }
    if (!passedOver && !flockRetrying(file.get(), operation)) {
      return Step::failed;
    }
    locked = !passedOver;
  }
  if (!stillNamed(file.get(), lockPath)) {
    return Step::again;
  }
  if (wanted) {
    held = std::move(file);
    return Step::done;
  }
  const Step replaced = replaceWithFresh(lockPath, mode, operation, opened, held);
  if (replaced != Step::failed || !S_ISREG(opened.st_mode) || !locked) {
    return replaced;
  }
  // No fresh file (no inode, a full directory): the old one, locked, is at
  // least closed to new openers.
  if ((opened.st_uid != ::geteuid() && ::fchown(file.get(), ::geteuid(), ::getegid()) != 0) ||
      ::fchmod(file.get(), mode) != 0) {
    return Step::failed;
  }
  held = std::move(file);
  return Step::done;
}

} // namespace

Descriptor lockOwnLockFile(const std::string &lockPath, mode_t mode, FileLock::Mode lockMode,
                           bool wait) {
  const int operation =
      (lockMode == FileLock::Mode::shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
  // A replacement by another process between the look and the lock is rare
  // and ends once the file is right: a few tries are enough.
  for (int attempt = 0; attempt < 8; ++attempt) {
    Descriptor held;
    switch (lockOnce(lockPath, mode, operation, held)) {
    case Step::done:
      return held;
    case Step::failed:
      return {};
    case Step::again:
      break;
    }
  }
  errno = EWOULDBLOCK;
  return {};
}

bool secureExistingLockFile(const std::string &lockPath, mode_t mode) {
  struct stat named {};
  if (::lstat(lockPath.c_str(), &named) != 0) {
    return errno == ENOENT;
  }
  // Taken and let go; one held now is made right by whoever takes it next.
  return lockOwnLockFile(lockPath, mode, FileLock::Mode::exclusive, false).valid() ||
         errno == EWOULDBLOCK;
}

std::optional<FileLock> FileLock::acquire(const std::string &lockPath, Mode mode,
                                          mode_t createMode) {
  Descriptor held = lockOwnLockFile(lockPath, createMode, mode, true);
  if (!held) {
    return std::nullopt;
  }
  return FileLock(std::move(held));
}

std::optional<FileLock> FileLock::tryAcquire(const std::string &lockPath, Mode mode,
                                             mode_t createMode, int *error) {
  Descriptor held = lockOwnLockFile(lockPath, createMode, mode, false);
  if (!held) {
    if (error != nullptr) {
      *error = errno;
    }
    return std::nullopt;
  }
  return FileLock(std::move(held));
}

} // namespace qm::files
