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

// A new file made beside the lock file, then renamed over it; none when none
// could be made (no inode, a full directory).
Descriptor replaceWithFresh(const std::string &lockPath, mode_t mode) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::string fresh = lockPath + ".new." + crypto::toHex(crypto::randomBytes(8));
    Descriptor file(::open(fresh.c_str(), openFlags | O_CREAT | O_EXCL, mode));
    if (!file) {
      if (errno == EEXIST) {
        continue;
      }
      return {};
    }
    if (::fchmod(file.get(), mode) != 0 || ::rename(fresh.c_str(), lockPath.c_str()) != 0) {
      const int error = errno;
      ::unlink(fresh.c_str());
      errno = error;
      return {};
    }
    return file;
  }
  return {};
}

// `file` is the existing file at `lockPath`: it is kept when it is already the
// caller's alone, else replaced, else changed in place.
Descriptor madeOwn(Descriptor file, const std::string &lockPath, mode_t mode) {
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    return {};
  }
  if (!S_ISREG(info.st_mode)) {
    errno = EINVAL;
    return {};
  }
  if (ownAtMode(info, mode)) {
    return file;
  }
  if (Descriptor fresh = replaceWithFresh(lockPath, mode)) {
    file.reset();
    return fresh;
  }
  // No fresh file: the old one is at least closed to new openers.
  if ((info.st_uid != ::geteuid() && ::fchown(file.get(), ::geteuid(), ::getegid()) != 0) ||
      ::fchmod(file.get(), mode) != 0) {
    return {};
  }
  return file;
}

Descriptor openOwn(const std::string &lockPath, mode_t mode) {
  // O_NOFOLLOW: a symlink planted at the lock path must not make us create
  // or open a file elsewhere.
  Descriptor created(::open(lockPath.c_str(), openFlags | O_CREAT | O_EXCL, mode));
  if (created) {
    // The umask may have narrowed the mode.
    if (::fchmod(created.get(), mode) != 0) {
      return {};
    }
    return created;
  }
  if (errno != EEXIST) {
    return {};
  }
  Descriptor existing(::open(lockPath.c_str(), openFlags));
  return existing ? madeOwn(std::move(existing), lockPath, mode) : Descriptor{};
}

// Whether `fd` is still the file the path names: a lock taken on a file
// renamed away or replaced meanwhile excludes nobody.
bool stillNamed(int fd, const std::string &lockPath) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(lockPath.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

Descriptor lock(const std::string &lockPath, FileLock::Mode mode, bool wait, mode_t createMode,
                int *error) {
  const auto fail = [error]() -> Descriptor {
    if (error != nullptr) {
      *error = errno;
    }
    return {};
  };
  const int operation = (mode == FileLock::Mode::shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
  // A replacement by another process between the open and the lock is
  // rare and ends once the file is right: a few tries are enough.
  for (int attempt = 0; attempt < 8; ++attempt) {
    Descriptor file = openOwn(lockPath, createMode);
    if (!file) {
      return fail();
    }
    while (::flock(file.get(), operation) != 0) {
      if (errno != EINTR) {
        return fail();
      }
    }
    if (stillNamed(file.get(), lockPath)) {
      return file;
    }
  }
  errno = EWOULDBLOCK;
  return fail();
}

} // namespace

int openOwnLockFile(const std::string &lockPath, mode_t mode) {
  return openOwn(lockPath, mode).release();
}

bool secureExistingLockFile(const std::string &lockPath, mode_t mode) {
  Descriptor existing(::open(lockPath.c_str(), openFlags));
  if (!existing) {
    return errno == ENOENT;
  }
  return madeOwn(std::move(existing), lockPath, mode).valid();
}

std::optional<FileLock> FileLock::acquire(const std::string &lockPath, Mode mode,
                                          mode_t createMode) {
  Descriptor held = lock(lockPath, mode, true, createMode, nullptr);
  if (!held) {
    return std::nullopt;
  }
  return FileLock(std::move(held));
}

std::optional<FileLock> FileLock::tryAcquire(const std::string &lockPath, Mode mode,
                                             mode_t createMode, int *error) {
  Descriptor held = lock(lockPath, mode, false, createMode, error);
  if (!held) {
    return std::nullopt;
  }
  return FileLock(std::move(held));
}

} // namespace qm::files
