/*
 * Creates the container folder below a home folder and returns its path. The relative path is
 * walked one name at a time, each folder opened through its parent's descriptor and checked before
 * the next step, so no link below home is followed.
 */
#include "app/status/AppGroupContainer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qm::AppGroupContainer {

namespace {

// Opens `name` below `parent` as a folder of `owner`, never through a link,
// creating it owner-only first when it is missing.
int openOwnedFolder(int parent, const std::string &name, uid_t owner) {
  // An existing entry is fine at this point; the open below fails if it is not a folder.
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return -1;
  }
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  struct stat st {};
  // Asks the open descriptor, not the name, so the folder checked is the one used.
  if (::fstat(fd, &st) != 0 || st.st_uid != owner) {
    ::close(fd);
    return -1;
  }
  return fd;
}

} // namespace

std::string pathFor(const std::string &home) {
  std::string path = home;
  if (path.empty() || path.back() != '/') {
    path += '/';
  }
  return path + std::string(kRelativePath);
}

std::optional<std::string> prepare(const std::string &home, uid_t owner) {
  if (home.empty() || home.front() != '/') {
    return std::nullopt;
  }
  int fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  const std::string relative(kRelativePath);
  std::size_t start = 0;
  while (start < relative.size()) {
    // For "a/b" the first pass takes "a" and moves start to 2; the second finds no slash, takes
    // "b" and ends the loop.
    const std::size_t end = relative.find('/', start);
    const std::string name =
        relative.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const int next = openOwnedFolder(fd, name, owner);
    ::close(fd);
    if (next < 0) {
      return std::nullopt;
    }
    fd = next;
    start = end == std::string::npos ? relative.size() : end + 1;
  }
  ::close(fd);
  return pathFor(home);
}

} // namespace qm::AppGroupContainer
