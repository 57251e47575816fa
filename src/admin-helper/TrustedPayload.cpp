#include "admin-helper/TrustedPayload.h"

#include "base/files/AtomicFile.h"
#include "base/files/Descriptor.h"
#include "base/files/PathInfo.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::TrustedPayload {

namespace {

// Far above any program of ours; a larger file is not one.
constexpr std::size_t kMaxPayloadBytes = 512u * 1024 * 1024;

Status openChecked(const std::string &path, files::Descriptor &opened) {
  if (!files::onlyOwnerCanChange(path, 0)) {
    return Status::error(path + " is not a root-owned file in root-owned folders that only root "
                                "can change");
  }
  opened.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!opened) {
    return Status::error("cannot open " + path + ": " + std::strerror(errno));
  }
  const int fd = opened.get();
  struct stat byDescriptor {};
  struct stat byPath {};
  if (::fstat(fd, &byDescriptor) != 0 || ::lstat(path.c_str(), &byPath) != 0) {
    return Status::error("cannot read the attributes of " + path);
  }
  // The folder checks ran on the path; they hold for this file only when the
  // path still names the file that was opened.
  if (!S_ISREG(byDescriptor.st_mode) || byDescriptor.st_uid != 0 ||
      (byDescriptor.st_mode & (S_IWGRP | S_IWOTH)) != 0 || byDescriptor.st_dev != byPath.st_dev ||
      byDescriptor.st_ino != byPath.st_ino) {
    return Status::error(path + " changed while it was checked, or is not a root-owned regular "
                                "file");
  }
  return Status::ok();
}

} // namespace

Status check(const std::string &path) {
  files::Descriptor opened;
  return openChecked(path, opened);
}

std::optional<CopyFailure> copy(const std::string &source, const std::string &destination,
                                mode_t mode) {
  files::Descriptor opened;
  if (Status checked = openChecked(source, opened); !checked) {
    return CopyFailure{true, checked.message()};
  }
  int error = 0;
  const auto bytes = files::readOpenFile(opened.get(), kMaxPayloadBytes, &error, uid_t{0});
  if (!bytes) {
    return CopyFailure{true, "cannot read " + source + ": " + std::strerror(error)};
  }
  // Written as root with its final mode from the start, so it is root's.
  if (Status written = files::atomicWriteDurable(destination, *bytes, mode); !written) {
    return CopyFailure{false, written.message()};
  }
  return std::nullopt;
}

} // namespace qm::TrustedPayload
