#include "daemon/dns/FilterStateWriter.h"

#include "base/files/AtomicFile.h"
#include "base/files/FileLock.h"
#include "base/files/RoomReserve.h"
#include "base/files/SpareReplace.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qm::FilterStateWriter {
namespace {

constexpr mode_t kDirectoryMode = 0755;
// Only root's programs read it (the content filter, the daemon itself), and
// it names the person's blocked sites.
constexpr mode_t kFileMode = 0600;
constexpr std::size_t kMaxReadBackBytes = 16 * 1024 * 1024;

void createDirectories(const std::string &directory) {
  for (std::size_t slash = directory.find('/', 1);; slash = directory.find('/', slash + 1)) {
    const std::string prefix = directory.substr(0, slash);
    if (!prefix.empty()) {
      ::mkdir(prefix.c_str(), kDirectoryMode);
    }
    if (slash == std::string::npos) {
      return;
    }
  }
}

// Only called with the writers' lock held, so every match is a leftover of an
// interrupted write and never another writer's file in progress.
void removeLeftovers(const std::string &directory) {
  DIR *dir = ::opendir(directory.c_str());
  if (dir == nullptr) {
    return;
  }
  std::vector<std::string> leftovers;
  while (const dirent *entry = ::readdir(dir)) {
    if (std::strncmp(entry->d_name, kTempPrefix, std::strlen(kTempPrefix)) == 0) {
      leftovers.emplace_back(entry->d_name);
    }
  }
  ::closedir(dir);
  for (const auto &name : leftovers) {
    ::unlink((directory + "/" + name).c_str());
  }
}

} // namespace

bool write(const FilterState &state, const std::string &directory, const log::Sink &log) {
  std::string text;
  try {
    text = json::compact(state.toJson());
  } catch (const std::exception &) {
    log("ENFORCEMENT-HEALTH: FAILED to encode filter_state — sysext will retain last-known-good "
        "(this is the SILENT-failure class the fix guards against)");
    return false;
  }
  const bool written = writeText(text, directory, log);
  if (written && state == emptyTerminal()) {
    dropSpare(directory);
  }
  return written;
}

void dropSpare(const std::string &directory) {
  const std::string path = directory + "/" + kFileName;
  ::unlink(files::spareOf(path).c_str());
  files::reserve::drop(path);
}

bool writeText(const std::string &text, const std::string &directory, const log::Sink &log) {
  return writeRuns([&text](const files::WriteRun &write) { write(text); }, directory, log);
}

bool writeRuns(const files::Producer &text, const std::string &directory, const log::Sink &log) {
  createDirectories(directory);
  // Failures ignored: only root can hand the directory to root, and a
  // directory that cannot be used shows up as a failed write below.
  [[maybe_unused]] const int owned = ::chown(directory.c_str(), 0, 0);
  ::chmod(directory.c_str(), kDirectoryMode);

  const auto lock = files::FileLock::acquire(directory + "/" + kLockFileName);
  if (lock) {
    removeLeftovers(directory);
  }

  // The renewal reuses the file kept beside the live one: it needs no new
  // inode, so a user who takes every free inode cannot stop it; and a state
  // that grows lands in the room kept for it when the disk has none.
  const std::string finalPath = directory + "/" + kFileName;
  files::Stage failedAt = files::Stage::writing;
  const Status replaced =
      files::replaceThroughSpare(finalPath, text, kFileMode, &failedAt, kRoomBytes);
  if (replaced) {
    return true;
  }
  if (failedAt == files::Stage::writing) {
    log("ENFORCEMENT-HEALTH: FAILED to write filter_state temp at " + files::spareOf(finalPath) +
        " — sysext will retain last-known-good (" + replaced.message() + ")");
  } else {
    log("ENFORCEMENT-HEALTH: FAILED to rename filter_state into place at " + finalPath + ": " +
        replaced.message() + " — sysext will retain last-known-good");
  }
  return false;
}

const FilterState &emptyTerminal() {
  static const FilterState empty{};
  return empty;
}

bool isEmptyTerminal(const std::string &path) {
  const auto text = files::readFile(path, kMaxReadBackBytes, files::Links::refuse);
  if (!text) {
    return false;
  }
  const auto state = FilterState::decode(*text);
  if (!state) {
    return false;
  }
  return state->schemaVersion == 1 && !state->shouldBlock && !state->enforce &&
         !state->leaseBootSessionUUID && !state->leaseUntilUptimeNs &&
         !state->leaseWrittenContinuousNs && !state->leaseProcessStartContinuousNs &&
         state->blockedDomains.empty() && state->blockedIPs.empty() &&
         state->meteredIPPrefixes.empty() && state->meteredDomains.empty();
}

} // namespace qm::FilterStateWriter
