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

// On `taken`, `held` owns the locked file.
Attempt attempt(const std::string &lockPath, const RemovalLock::Env &env, files::Descriptor &held) {
  // Root's alone: whoever may open it may hold it and stall every removal.
  files::Descriptor file =
      files::lockOwnLockFile(lockPath, 0600, files::FileLock::Mode::exclusive, false);
  if (!file.valid()) {
    return errno == EWOULDBLOCK ? Attempt::busy : Attempt::failed;
  }
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) {
    return Attempt::failed;
  }
  // Locked, but the path may name another file by now (an installer replaced
  // or removed it): a lock on an orphaned inode excludes nobody.
  struct stat named {};
  if (env.statPath(lockPath, &named) != 0 || named.st_dev != opened.st_dev ||
      named.st_ino != opened.st_ino) {
    return Attempt::busy;
  }
  held = std::move(file);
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
    files::Descriptor held;
    switch (attempt(lockPath, env, held)) {
    case Attempt::taken:
      return RemovalLock(std::move(held));
    case Attempt::failed:
      return std::nullopt;
    case Attempt::busy:
      break;
    }
    if (env.now() >= deadline) {
      errno = EWOULDBLOCK;
      return std::nullopt;
    }
    env.sleep(step);
  }
}

RemovalLock::RemovalLock(RemovalLock &&other) noexcept = default;

RemovalLock &RemovalLock::operator=(RemovalLock &&other) noexcept {
  if (this != &other) {
    unlock();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

// The descriptor is closed after the unlock, by its owner.
RemovalLock::~RemovalLock() { unlock(); }

void RemovalLock::unlock() noexcept {
  if (fd_.valid()) {
    ::flock(fd_.get(), LOCK_UN);
  }
}

} // namespace qm
