/*
 * Puts its own fsync ahead of the C library's: a call on a folder adds that folder's path to one
 * mutex-guarded list, which tests read and clear.
 */
#include "support/SyncedFolders.h"

#include <climits>
#include <dlfcn.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::fakes {
namespace {

// Allocated once and never freed, so an fsync during static destruction still finds it.
std::mutex &foldersMutex() {
  static auto *mutex = new std::mutex;
  return *mutex;
}

std::vector<std::string> &folders() {
  static auto *list = new std::vector<std::string>;
  return *list;
}

void recordIfFolder(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) {
    return;
  }
  char path[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink adds no terminating zero, so the path is built from the length.
  const ssize_t length = ::readlink(link.c_str(), path, sizeof path - 1);
  if (length <= 0) {
    return;
  }
  std::lock_guard lock(foldersMutex());
  folders().emplace_back(path, static_cast<std::size_t>(length));
}

} // namespace

void SyncedFolders::clear() {
  std::lock_guard lock(foldersMutex());
  folders().clear();
}

std::vector<std::string> SyncedFolders::paths() {
  std::lock_guard lock(foldersMutex());
  return folders();
}

} // namespace qm::fakes

extern "C" int fsync(int fd) {
  using Fsync = int (*)(int);
  static const auto next = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
  // Recorded before the flush, so a failed one is listed too.
  qm::fakes::recordIfFolder(fd);
  return next(fd);
}
