/*
 * Opens files for reading and records what each descriptor really refers to, so that two can be
 * compared by identity or contents.
 */
#include "platform/linux/LinuxOpenedFiles.h"

#include "base/files/SameContents.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace qm::platform {

OpenedFiles::Opened LinuxOpenedFiles::open(const std::string &path) {
  Opened opened;
  opened.descriptor.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!opened.descriptor) {
    // Separates a path that names nothing from one that could not be opened, such as for lack of
    // permission.
    opened.missing = errno == ENOENT || errno == ENOTDIR;
    return opened;
  }
  struct stat info {};
  // Asked of the descriptor, not the path, so a rename in between cannot mix two files.
  if (::fstat(opened.descriptor.get(), &info) == 0 && S_ISREG(info.st_mode)) {
    opened.regular = Identity{info.st_dev, info.st_ino, info.st_size};
  }
  return opened;
}

std::optional<bool> LinuxOpenedFiles::sameContents(const Opened &a, const Opened &b, off_t size) {
  return files::sameContents(a.descriptor.get(), b.descriptor.get(), size);
}

} // namespace qm::platform
