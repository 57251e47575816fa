/*
 * Works out which group may read the daemon's logs and puts that access on an open file or a path.
 */
#include "daemon/core/LogFileAccess.h"

#include <cerrno>

namespace qm::LogFileAccess {

Access forThisMachine(const platform::Users &users) {
  const auto group = users.groupId(administratorsGroup);
  if (!group) {
    return {};
  }
  return {static_cast<gid_t>(*group), groupReadableMode};
}

bool apply(platform::LogFiles::File &file, const Access &access) {
  // The mode first: until the owner changes, the old group must not read on.
  const bool narrowed = file.changeMode(access.mode & rootOnlyMode);
  const bool owned = file.changeOwner(access.group);
  // Mode 0640 goes to 0600, the group changes, then 0640 returns; when only the owner change
  // fails, the file stays at 0600.
  return narrowed && owned && file.changeMode(access.mode);
}

bool applyToPath(platform::LogFiles &files, const std::string &path, const Access &access) {
  const auto opened = files.open(path, platform::LogFiles::Open::existing, 0);
  if (!opened.file) {
    return opened.error == ENOENT;
  }
  return opened.file->isRegular() && apply(*opened.file, access);
}

} // namespace qm::LogFileAccess
