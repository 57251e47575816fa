#include "daemon/removal/RemovalLock.h"

#include "base/files/FileLock.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace qm {

namespace {

enum class Attempt { taken, busy, failed };

Attempt attempt(const std::string &lockPath, const RemovalLock::Env &env, int &fd) {
  // Root's alone: whoever may open it may hold it and stall every removal.
  fd = files::openOwnLockFile(lockPath, 0600);
  if (fd < 0) {
    return Attempt::failed;
  }
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    ::close(fd);
    return Attempt::failed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return Attempt::busy;
  }
  // Locked, but the path may name another file by now (an installer replaced
  // or removed it): a lock on an orphaned inode excludes nobody.
  struct stat named {};
  if (env.statPath(lockPath, &named) != 0 || named.st_dev != opened.st_dev ||
      named.st_ino != opened.st_ino) {
    ::close(fd);
    return Attempt::busy;
  }
  return Attempt::taken;
}

} // namespace

RemovalLock::Env RemovalLock::Env::real() {
  return {
      [] {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
      },
      [](double seconds) {
        timespec pause{
            static_cast<time_t>(seconds),
            static_cast<long>((seconds - static_cast<double>(static_cast<time_t>(seconds))) * 1e9)};
        while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
      },
      [](const std::string &path, struct stat *info) { return ::stat(path.c_str(), info); }};
}

std::optional<RemovalLock> RemovalLock::take(const std::string &lockPath, double timeoutSeconds,
                                             const Env &env) {
  const double deadline = env.now() + timeoutSeconds;
  const double step = std::min(timeoutSeconds, kRetrySeconds);
  for (;;) {
    int fd = -1;
    switch (attempt(lockPath, env, fd)) {
    case Attempt::taken:
      return RemovalLock(fd);
    case Attempt::failed:
      return std::nullopt;
    case Attempt::busy:
      break;
    }
    if (env.now() >= deadline) {
      return std::nullopt;
    }
    env.sleep(step);
  }
}

RemovalLock::RemovalLock(RemovalLock &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

RemovalLock &RemovalLock::operator=(RemovalLock &&other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

RemovalLock::~RemovalLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

} // namespace qm
