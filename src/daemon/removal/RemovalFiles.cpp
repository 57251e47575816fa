/*
 * Puts small removal files on disk so that they survive a crash, and lists the handover files.
 * Creation flushes the file, then its folder through syncDirectoryOf, and ends with a check of
 * what is at the path. save leaves the write itself to RemovalMarker and adds the lock and the log
 * lines. Failures come back as results, so the caller decides whether to try again.
 */
#include "daemon/removal/RemovalFiles.h"

#include "base/files/Descriptor.h"
#include "daemon/removal/RemovalMarker.h"
#include "daemon/removal/RemovalNotifier.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::RemovalFiles {

namespace {

// A bare name such as "flag" has an empty parent, which becomes "." so that the open has a folder
// to work on.
std::string parentOf(const std::string &path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

} // namespace

void syncDirectoryOf(const std::string &path) {
  const files::Descriptor folder(::open(parentOf(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (folder.valid()) {
    ::fsync(folder.get());
  }
}

bool createExclusive(std::string_view bytes, const std::string &path) {
  files::Descriptor file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // Nothing is unlinked here: what stands at the path was not made by this call. After this point
  // the file is its own, so a failed step may remove it.
  if (!file.valid()) {
    return false;
  }
  // A short count is a failure too; the sign is tested before the cast, as -1 would turn into a
  // huge size.
  const ssize_t wrote = ::write(file.get(), bytes.data(), bytes.size());
  const bool written = wrote >= 0 && static_cast<std::size_t>(wrote) == bytes.size();
  const bool flushed = ::fsync(file.get()) == 0;
  file.reset();
  syncDirectoryOf(path);
  if (written && flushed) {
    const auto readBack =
        RemovalNotifier::readBoundedRegularFile(path, RemovalNotifier::kRemovalFileMaxBytes, {});
    if (readBack && *readBack == bytes) {
      return true;
    }
  }
  ::unlink(path.c_str());
  return false;
}

bool save(const RemovalMarkerDoc &doc, const std::string &path, const LockSettings &lock,
          const std::function<void(std::string_view)> &log) {
  const std::string bytes = doc.serialised();
  const auto held = RemovalLock::take(lock.lockPath, lock.timeoutSeconds, lock.env);
  if (!held) {
    log("write of " + path + " deferred: the removal lock is busy; retried next tick");
    return false;
  }
  const bool replaced = RemovalMarker::replaceHoldingLock(bytes, path);
  if (!replaced) {
    log("write of " + path + " FAILED (moved by an installer, or a disk fault); retried next tick");
  }
  return replaced;
}

std::int32_t writeEmptyConfirmedReportingErrno(const std::string &path) {
  std::error_code ignored;
  std::filesystem::create_directories(parentOf(path), ignored);
  files::Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) {
    return errno;
  }
  ::fchmod(file.get(), 0600);
  // errno is taken at once, because closing the file and syncing the folder may overwrite it.
  const std::int32_t syncError = ::fsync(file.get()) == 0 ? 0 : errno;
  file.reset();
  syncDirectoryOf(path);
  if (syncError != 0) {
    return syncError;
  }
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) ? 0 : kNotRegularFile;
}

std::vector<std::string> handoverPaths(const std::string &stateDir) {
  std::vector<std::string> paths;
  DIR *directory = ::opendir(stateDir.c_str());
  if (directory == nullptr) {
    return paths;
  }
  while (const dirent *entry = ::readdir(directory)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with("removal-handover") || !name.ends_with(".json")) {
      continue;
    }
    const std::string path = stateDir + "/" + std::string(name);
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      paths.push_back(path);
    }
  }
  ::closedir(directory);
  // readdir promises no order of its own.
  std::sort(paths.begin(), paths.end());
  return paths;
}

} // namespace qm::RemovalFiles
