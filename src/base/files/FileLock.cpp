#include "base/files/FileLock.h"

#include "base/crypto/Random.h"
#include "base/crypto/Sha256.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace qm::files {

namespace {

constexpr int openFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;

bool ownAtMode(const struct stat &info, mode_t mode) {
  return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 07777) == mode;
}

// A new file made beside the lock file, then renamed over it; -1 when none
// could be made (no inode, a full directory).
int replaceWithFresh(const std::string &lockPath, mode_t mode) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::string fresh = lockPath + ".new." + crypto::toHex(crypto::randomBytes(8));
    const int fd = ::open(fresh.c_str(), openFlags | O_CREAT | O_EXCL, mode);
    if (fd < 0) {
      if (errno == EEXIST) {
        continue;
      }
      return -1;
    }
    if (::fchmod(fd, mode) != 0 || ::rename(fresh.c_str(), lockPath.c_str()) != 0) {
      const int error = errno;
      ::unlink(fresh.c_str());
      ::close(fd);
      errno = error;
      return -1;
    }
    return fd;
  }
  return -1;
}

// `fd` is the existing file at `lockPath`: it is kept when it is already the
// caller's alone, else replaced, else changed in place.
int madeOwn(int fd, const std::string &lockPath, mode_t mode) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  if (ownAtMode(info, mode)) {
    return fd;
  }
  if (const int fresh = replaceWithFresh(lockPath, mode); fresh >= 0) {
    ::close(fd);
    return fresh;
  }
  // No fresh file: the old one is at least closed to new openers.
  if ((info.st_uid != ::geteuid() && ::fchown(fd, ::geteuid(), ::getegid()) != 0) ||
      ::fchmod(fd, mode) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Whether `fd` is still the file the path names: a lock taken on a file
// renamed away or replaced meanwhile excludes nobody.
bool stillNamed(int fd, const std::string &lockPath) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(lockPath.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

std::optional<int> lock(const std::string &lockPath, FileLock::Mode mode, bool wait,
                        mode_t createMode, int *error) {
  const auto fail = [error](int fd) -> std::optional<int> {
    if (error != nullptr) {
      *error = errno;
    }
    if (fd >= 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
    }
    return std::nullopt;
  };
  const int operation = (mode == FileLock::Mode::shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
  // A replacement by another process between the open and the lock is
  // rare and ends once the file is right: a few tries are enough.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = openOwnLockFile(lockPath, createMode);
    if (fd < 0) {
      return fail(-1);
    }
    while (::flock(fd, operation) != 0) {
      if (errno != EINTR) {
        return fail(fd);
      }
    }
    if (stillNamed(fd, lockPath)) {
      return fd;
    }
    ::close(fd);
  }
  errno = EWOULDBLOCK;
  return fail(-1);
}

} // namespace

int openOwnLockFile(const std::string &lockPath, mode_t mode) {
  // O_NOFOLLOW: a symlink planted at the lock path must not make us create
  // or open a file elsewhere.
  const int created = ::open(lockPath.c_str(), openFlags | O_CREAT | O_EXCL, mode);
  if (created >= 0) {
    // The umask may have narrowed the mode.
    if (::fchmod(created, mode) != 0) {
      const int error = errno;
      ::close(created);
      errno = error;
      return -1;
    }
    return created;
  }
  if (errno != EEXIST) {
    return -1;
  }
  const int fd = ::open(lockPath.c_str(), openFlags);
  return fd < 0 ? -1 : madeOwn(fd, lockPath, mode);
}

bool secureExistingLockFile(const std::string &lockPath, mode_t mode) {
  const int fd = ::open(lockPath.c_str(), openFlags);
  if (fd < 0) {
    return errno == ENOENT;
  }
  const int own = madeOwn(fd, lockPath, mode);
  if (own < 0) {
    return false;
  }
  ::close(own);
  return true;
}

std::optional<FileLock> FileLock::acquire(const std::string &lockPath, Mode mode,
                                          mode_t createMode) {
  auto fd = lock(lockPath, mode, true, createMode, nullptr);
  if (!fd) {
    return std::nullopt;
  }
  return FileLock(*fd);
}

std::optional<FileLock> FileLock::tryAcquire(const std::string &lockPath, Mode mode,
                                             mode_t createMode, int *error) {
  auto fd = lock(lockPath, mode, false, createMode, error);
  if (!fd) {
    return std::nullopt;
  }
  return FileLock(*fd);
}

FileLock::FileLock(FileLock &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock &FileLock::operator=(FileLock &&other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Closing the descriptor releases the lock.
FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

} // namespace qm::files
