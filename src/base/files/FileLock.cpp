#include "base/files/FileLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace qm::files {

namespace {

int openLockFile(const std::string &lockPath, mode_t createMode) {
  // O_NOFOLLOW: a symlink planted at the lock path must not make us create
  // or open a file elsewhere.
  const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(lockPath.c_str(), flags | O_CREAT | O_EXCL, createMode);
  if (fd >= 0) {
    // The umask may have narrowed the mode; only a file made here is changed.
    if (::fchmod(fd, createMode) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  if (errno != EEXIST) {
    return -1;
  }
  return ::open(lockPath.c_str(), flags);
}

std::optional<int> lock(const std::string &lockPath, FileLock::Mode mode, bool wait,
                        mode_t createMode, int *error) {
  int fd = openLockFile(lockPath, createMode);
  if (fd < 0) {
    if (error != nullptr) {
      *error = errno;
    }
    return std::nullopt;
  }
  int operation = (mode == FileLock::Mode::shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) {
      if (error != nullptr) {
        *error = errno;
      }
      ::close(fd);
      return std::nullopt;
    }
  }
  return fd;
}

} // namespace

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
