#include "base/files/RoomReserve.h"
#include "base/files/WriteSteps.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::files::reserve {
namespace {

using steps::errnoText;

constexpr mode_t kReserveMode = 0600;
// Taken a piece at a time, and a smaller one where the disk gives no more, so
// a disk that frees a little gives that little.
constexpr std::uint64_t kPieceBytes = 1 << 20;
constexpr std::uint64_t kLeastPieceBytes = 4096;

// Gives [at, at + length) blocks of its own; false with errno set otherwise.
bool allocate(int fd, std::uint64_t at, std::uint64_t length) {
  if (::fallocate(fd, 0, static_cast<off_t>(at), static_cast<off_t>(length)) == 0) {
    return true;
  }
  if (errno != EOPNOTSUPP) {
    return false;
  }
  static const std::string zeros(64 * 1024, '\0');
  for (std::uint64_t done = 0; done < length;) {
    const auto run = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), length - done));
    const ssize_t wrote = ::pwrite(fd, zeros.data(), run, static_cast<off_t>(at + done));
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      return false;
    }
    done += static_cast<std::uint64_t>(wrote);
  }
  return true;
}

} // namespace

bool growTo(int fd, std::uint64_t bytes) {
  std::uint64_t piece = kPieceBytes;
  for (std::uint64_t at = 0; at < bytes;) {
    const std::uint64_t length = std::min(piece, bytes - at);
    if (allocate(fd, at, length)) {
      at += length;
    } else if (steps::noRoom(errno) && piece > kLeastPieceBytes) {
      piece /= 2;
    } else {
      return false;
    }
  }
  return true;
}

std::string reserveOf(const std::string &path) {
  const auto slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  return prefix + "." + base + ".reserve";
}

Size sizeFor(std::uint64_t liveBytes, std::uint64_t growthBytes) {
  const std::uint64_t least = liveBytes + growthBytes;
  // A little over the least, so the few bytes a renewal's lease adds or
  // takes never ask for a change.
  return {least, least + growthBytes, least + growthBytes / 8};
}

void keep(const std::string &path, std::uint64_t liveBytes, std::uint64_t growthBytes) {
  const std::string reserve = reserveOf(path);
  const Size size = sizeFor(liveBytes, growthBytes);
  struct stat seen {};
  if (::lstat(reserve.c_str(), &seen) == 0 && S_ISREG(seen.st_mode) && seen.st_nlink == 1 &&
      seen.st_uid == ::geteuid() && static_cast<std::uint64_t>(seen.st_size) >= size.least &&
      static_cast<std::uint64_t>(seen.st_size) <= size.most &&
      static_cast<std::uint64_t>(seen.st_blocks) * 512 >= size.least) {
    return;
  }
  std::string failure;
  Descriptor file = steps::openOwnFile(reserve, kReserveMode, true, failure);
  if (!file) {
    return;
  }
  const int fd = file.get();
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    return;
  }
  const auto now = static_cast<std::uint64_t>(opened.st_size);
  if (now > size.most) {
    [[maybe_unused]] const int cut = ::ftruncate(fd, static_cast<off_t>(size.made));
    return;
  }
  growTo(fd, size.made);
}

Status swapIn(const std::string &path, const Producer &produce, mode_t mode, std::uint64_t &written,
              const std::function<void()> &retake) {
  const std::string reserve = reserveOf(path);
  std::string failure;
  Descriptor file = steps::openOwnFile(reserve, mode, false, failure);
  if (!file) {
    return Status::error("no reserve: " + failure);
  }
  const int fd = file.get();
  if (::fchmod(fd, mode) != 0) {
    return Status::error(errnoText("cannot set mode of", reserve, errno));
  }
  if (const int error = steps::overwrite(fd, produce, written); error != 0) {
    return Status::error(errnoText("cannot write", reserve, error));
  }
  if (::fsync(fd) != 0) {
    return Status::error(errnoText("cannot flush", reserve, errno));
  }
  // The cut frees the room the text left over, and whoever asks first gets
  // it: from here to the retake, only the swap.
  if (::ftruncate(fd, static_cast<off_t>(written)) != 0) {
    return Status::error(errnoText("cannot cut", reserve, errno));
  }
  // After a plain rename in place of a swap, the reserve is made again once
  // the disk has an inode to give.
  if (const Status placed = steps::swapIntoPlace(reserve, path); !placed) {
    return placed;
  }
  if (retake) {
    retake();
  }
  if (::fsync(fd) != 0) {
    return Status::error(errnoText("cannot flush", path, errno));
  }
  return Status::ok();
}

void drop(const std::string &path) { ::unlink(reserveOf(path).c_str()); }

} // namespace qm::files::reserve
