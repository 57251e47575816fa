/*
 * The system-call steps that a durable file replacement is built from: open a file of the
 * program's own, overwrite it from a producer, put it in place of the live one, then flush the
 * folder. They share no state between calls. Cutting the file to length and flushing its data
 * belong to the caller, between the overwrite and the swap.
 */
#include "base/files/WriteSteps.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::files::steps {

std::string errnoText(const std::string &what, const std::string &path, int error) {
  return what + " " + path + ": " + std::strerror(error);
}

std::string directoryOf(const std::string &path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  // A slash at index 0 is the root itself: "/a" gives "/", while "/a/b" gives "/a".
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    // A write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

int overwrite(int fd, const Producer &produce, std::uint64_t &written) {
  // Nothing here seeks, so `fd` must stand at offset 0, as a fresh open leaves it.
  written = 0;
  int error = 0;
  produce([fd, &error, &written](std::string_view run) {
    // The producer is not told of a failure and may keep calling, so `written` counts just the
    // runs that landed whole before it.
    if (error != 0) {
      return;
    }
    if (!writeAll(fd, run)) {
      error = errno != 0 ? errno : EIO;
      return;
    }
    written += run.size();
  });
  return error;
}

bool noRoom(int error) { return error == ENOSPC || error == EDQUOT; }

Descriptor openOwnFile(const std::string &path, mode_t mode, bool create, std::string &failure,
                       int *error) {
  const auto fail = [&](int code, std::string text) {
    failure = std::move(text);
    if (error != nullptr) {
      *error = code;
    }
    return Descriptor{};
  };
  // Each removal or lost race starts over; the bound ends the loop when something keeps taking the
  // name.
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT && create) {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd < 0 && errno == EEXIST) {
        continue;
      }
      // The umask may have taken bits from the mode given to open.
      if (fd >= 0) {
        ::fchmod(fd, mode);
      }
    }
    if (fd < 0) {
      const int code = errno;
      // A symlink, a FIFO without a reader or a directory. A directory survives unlink, so that
      // case uses up the attempts.
      if (code == ELOOP || code == ENXIO || code == EISDIR) {
        ::unlink(path.c_str());
        continue;
      }
      return fail(code, errnoText("cannot open", path, code));
    }
    Descriptor file(fd);
    struct stat opened {};
    // Checked on the descriptor rather than the path, so the answer holds for the very file that
    // will be written.
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink != 1 ||
        opened.st_uid != ::geteuid()) {
      ::unlink(path.c_str());
      continue;
    }
    // Non-blocking only for the open: a planted FIFO must not stall it.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return file;
  }
  return fail(EEXIST, "cannot make a file of its own at " + path);
}

Status swapIntoPlace(const std::string &from, const std::string &path, bool *swapped) {
  struct stat live {};
  const bool swappable = ::lstat(path.c_str(), &live) == 0 && S_ISREG(live.st_mode);
  const bool exchanged = swappable && ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, path.c_str(),
                                                  RENAME_EXCHANGE) == 0;
  if (swapped != nullptr) {
    *swapped = exchanged;
  }
  if (exchanged) {
    return Status::ok();
  }
  // When no swap was tried, errno means nothing here; ENOENT leads on to the plain rename.
  const int error = swappable ? errno : ENOENT;
  if (error != ENOENT && error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) {
    return Status::error(errnoText("cannot swap into", path, error));
  }
  // No live file yet, or a file system that cannot swap: a plain rename.
  if (::rename(from.c_str(), path.c_str()) != 0) {
    return Status::error(errnoText("cannot rename into", path, errno));
  }
  return Status::ok();
}

Status fsyncDirectory(const std::string &directory) {
  Descriptor folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    return Status::error(errnoText("cannot open directory", directory, errno));
  }
  const int result = ::fsync(folder.get());
  // Kept before reset, whose close may change errno.
  const int error = errno;
  folder.reset();
  if (result != 0) {
    return Status::error(errnoText("cannot flush directory", directory, error));
  }
  return Status::ok();
}

} // namespace qm::files::steps
