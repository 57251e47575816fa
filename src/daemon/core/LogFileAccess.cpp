#include "daemon/core/LogFileAccess.h"

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qm::LogFileAccess {

Access forThisMachine() {
  group entry{};
  group *found = nullptr;
  std::vector<char> buffer(16'384);
  if (::getgrnam_r(administratorsGroup, &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return {};
  }
  return {found->gr_gid, groupReadableMode};
}

bool apply(int fd, const Access &access) {
  // The mode first: until the owner changes, the old group must not read on.
  const bool narrowed = ::fchmod(fd, access.mode & rootOnlyMode) == 0;
  const bool owned = ::fchown(fd, 0, access.group) == 0;
  return narrowed && owned && ::fchmod(fd, access.mode) == 0;
}

bool applyToPath(const std::string &path, const Access &access) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return errno == ENOENT;
  }
  struct stat info {};
  const bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && apply(fd, access);
  ::close(fd);
  return ok;
}

} // namespace qm::LogFileAccess
