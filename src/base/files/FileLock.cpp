#include "base/files/FileLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace qm::files {

namespace {

std::optional<int> lock(const std::string &lockPath, FileLock::Mode mode, bool wait) {
  // O_NOFOLLOW: a symlink planted at the lock path must not make us create
  // or open a file elsewhere.
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::nullopt;
  }
  int operation = (mode == FileLock::Mode::shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  return fd;
}

} // namespace

std::optional<FileLock> FileLock::acquire(const std::string &lockPath, Mode mode) {
  auto fd = lock(lockPath, mode, true);
  if (!fd) {
    return std::nullopt;
  }
  return FileLock(*fd);
}

std::optional<FileLock> FileLock::tryAcquire(const std::string &lockPath, Mode mode) {
  auto fd = lock(lockPath, mode, false);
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
