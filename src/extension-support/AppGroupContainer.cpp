#include "extension-support/AppGroupContainer.h"

#include "extension-support/SharedBlockState.h"

#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace qm::AppGroupContainer {

std::string forHome(const std::string &home) {
  return home + "/Library/Group Containers/" + std::string(SharedBlockState::appGroupID);
}

std::optional<std::string> current() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd *found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return forHome(found->pw_dir);
}

} // namespace qm::AppGroupContainer
