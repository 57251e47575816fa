#include "base/files/SpareReplace.h"
#include "base/files/WriteSteps.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::files {
namespace {

using steps::directoryOf;
using steps::errnoText;
using steps::fsyncDirectory;
using steps::writeAll;

class Descriptor {
public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

private:
  int fd_;
};

// The writers of one path in this process take turns. No flock on the spare:
// a spare others may read is one they could lock too, and stall every write.
std::mutex &turnFor(const std::string &path) {
  static std::mutex registryLock;
  static std::map<std::string, std::unique_ptr<std::mutex>> turns;
  std::lock_guard guard(registryLock);
  auto &turn = turns[path];
  if (!turn) {
    turn = std::make_unique<std::mutex>();
  }
  return *turn;
}

// Opens the spare for writing, reusing the kept one. A spare that is not a
// plain file of this program's alone (a link to another name, say) is never
// written through: it is removed and made again.
int openSpare(const std::string &spare, mode_t mode, std::string &failure) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::open(spare.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(spare.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd < 0 && errno == EEXIST) {
        continue;
      }
    }
    if (fd < 0) {
      const int error = errno;
      if (error == ELOOP || error == ENXIO || error == EISDIR) {
        ::unlink(spare.c_str());
        continue;
      }
      failure = errnoText("cannot open", spare, error);
      return -1;
    }
    Descriptor file(fd);
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink != 1 ||
        opened.st_uid != ::geteuid()) {
      ::unlink(spare.c_str());
      continue;
    }
    // Non-blocking only for the open: a planted FIFO must not stall it.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return file.release();
  }
  failure = "cannot make a spare beside " + spare;
  return -1;
}

// Truncates the spare and writes what `produce` hands on into it.
std::string fillSpare(int fd, const std::string &spare, const Producer &produce, mode_t mode) {
  if (::fchmod(fd, mode) != 0) {
    return errnoText("cannot set mode of", spare, errno);
  }
  if (::ftruncate(fd, 0) != 0) {
    return errnoText("cannot empty", spare, errno);
  }
  int error = 0;
  try {
    produce([fd, &error](std::string_view run) {
      if (error == 0 && !writeAll(fd, run)) {
        error = errno != 0 ? errno : EIO;
      }
    });
  } catch (...) {
    // The live file is untouched; an empty spare keeps no half text.
    [[maybe_unused]] const int emptied = ::ftruncate(fd, 0);
    throw;
  }
  if (error != 0) {
    [[maybe_unused]] const int emptied = ::ftruncate(fd, 0);
    return errnoText("cannot write", spare, error);
  }
  if (::fsync(fd) != 0) {
    return errnoText("cannot flush", spare, errno);
  }
  return {};
}

} // namespace

std::string spareOf(const std::string &path) {
  const auto slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  return prefix + "." + base + ".spare";
}

void prepareSpare(const std::string &path, mode_t mode) {
  const int fd = ::open(spareOf(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        mode & 07777);
  if (fd >= 0) {
    ::fchmod(fd, mode & 07777);
    ::close(fd);
  }
}

Status replaceThroughSpare(const std::string &path, const Producer &produce, mode_t mode,
                           Stage *failedAt) {
  const auto failed = [failedAt](Stage stage, std::string text) {
    if (failedAt != nullptr) {
      *failedAt = stage;
    }
    return Status::error(std::move(text));
  };
  mode &= 07777;
  const std::string spare = spareOf(path);
  std::lock_guard turn(turnFor(path));
  std::string failure;
  const int fd = openSpare(spare, mode, failure);
  if (fd < 0) {
    return failed(Stage::writing, failure);
  }
  Descriptor file(fd);
  if (failure = fillSpare(fd, spare, produce, mode); !failure.empty()) {
    return failed(Stage::writing, failure);
  }
  // Only a plain file is swapped out: anything else in the file's place
  // must not become the spare, so it meets a plain rename, as before.
  struct stat live {};
  const bool swappable = ::lstat(path.c_str(), &live) == 0 && S_ISREG(live.st_mode);
  if (!swappable ||
      ::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
    const int error = swappable ? errno : ENOENT;
    if (error != ENOENT && error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) {
      return failed(Stage::placing, errnoText("cannot swap into", path, error));
    }
    // No live file yet, or a file system that cannot swap: a plain rename.
    if (::rename(spare.c_str(), path.c_str()) != 0) {
      return failed(Stage::placing, errnoText("cannot rename into", path, errno));
    }
    prepareSpare(path, mode);
  }
  return fsyncDirectory(directoryOf(path));
}

} // namespace qm::files
