/*
 * Identifies an executable by its stat fields, so that a launch-time identity can be compared with
 * a later one. Both lookups go through atPath, which follows symlinks and so reaches the loaded
 * image through "/proc/self/exe".
 */
#include "native-host/ExecutableIdentity.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace qm::nativehost {

namespace {

std::optional<ExecutableIdentity> fromStat(const struct stat &info) {
  if (info.st_ino == 0) {
    return std::nullopt;
  }
  return ExecutableIdentity{
      static_cast<std::uint32_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
      static_cast<std::int64_t>(info.st_size), info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
}

} // namespace

std::optional<ExecutableIdentity> ExecutableIdentity::atPath(const std::string &path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return std::nullopt;
  }
  return fromStat(info);
}

std::optional<ExecutableIdentity> ExecutableIdentity::loadedImage() {
  return atPath("/proc/self/exe");
}

// A file that can no longer be examined counts as replaced.
bool executableWasReplaced(const ExecutableIdentity &launch,
                           const std::optional<ExecutableIdentity> &current) {
  return !current || *current != launch;
}

std::optional<std::string> launchExecutablePath() {
  // realpath needs a buffer of at least PATH_MAX bytes when the caller supplies it.
  char resolved[PATH_MAX];
  if (::realpath("/proc/self/exe", resolved) == nullptr) {
    return std::nullopt;
  }
  return std::string(resolved);
}

} // namespace qm::nativehost
