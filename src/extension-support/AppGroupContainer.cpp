/*
 * Works out where the shared container lies under a home and, on request, creates the folders
 * leading to it. Looking up the current user's container only builds a path and creates nothing.
 * Preparing one walks down from the home through open descriptors, checking each folder below it
 * before entering the next.
 */
#include "extension-support/AppGroupContainer.h"

#include "extension-support/SharedBlockState.h"

#include "base/files/Descriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qm::AppGroupContainer {

namespace {

// Opens `name` below `parent` as a folder of `owner`, never through a link,
// creating it owner-only first when it is missing.
files::Descriptor openOwnedFolder(int parent, const std::string &name, uid_t owner) {
  // An existing entry is accepted here whatever it is and keeps its mode; the open and the owner
  // check below decide whether it will do.
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return {};
  }
  files::Descriptor folder(
      ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    return {};
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the folder checked is the very one returned.
  if (::fstat(folder.get(), &st) != 0 || st.st_uid != owner) {
    return {};
  }
  return folder;
}

} // namespace

std::string forHome(const std::string &home) {
  const std::string separator = !home.empty() && home.back() == '/' ? "" : "/";
  return home + separator + "Library/Group Containers/" + std::string(SharedBlockState::appGroupID);
}

std::optional<std::string> current() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no fixed limit, hence the fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd *found = nullptr;
  // An unknown user is no error for getpwuid_r: it returns 0 and leaves `found` null.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return forHome(found->pw_dir);
}

std::optional<std::string> prepare(const std::string &home, uid_t owner) {
  if (home.empty() || home.front() != '/') {
    return std::nullopt;
  }
  files::Descriptor folder(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    return std::nullopt;
  }
  const std::string relative =
      "Library/Group Containers/" + std::string(SharedBlockState::appGroupID);
  std::size_t start = 0;
  // Takes one name per round: "Library" ends at 7, so the next starts at 8; the last has no slash
  // after it and ends the loop.
  while (start < relative.size()) {
    const std::size_t end = relative.find('/', start);
    const std::string name =
        relative.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The parent is closed as its child takes its place.
    folder = openOwnedFolder(folder.get(), name, owner);
    if (!folder) {
      return std::nullopt;
    }
    start = end == std::string::npos ? relative.size() : end + 1;
  }
  return forHome(home);
}

} // namespace qm::AppGroupContainer
