#include "daemon/dns/FilterStateWriter.h"

#include "base/crypto/Random.h"
#include "base/files/AtomicFile.h"
#include "base/files/FileLock.h"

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

// Writes what `produce` hands on to a new file at `path`; on any failure the
// file is removed (also when `produce` throws, before the exception goes on).
bool writeTemporary(const std::string &path, const files::Producer &produce) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    return false;
  }
  bool ok = ::fchmod(fd, kFileMode) == 0; // the umask must not narrow the mode
  const auto writeRun = [fd, &ok](std::string_view bytes) {
    std::size_t written = 0;
    while (ok && written < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        ok = false;
        break;
      }
      written += static_cast<std::size_t>(n);
    }
  };
  try {
    produce(writeRun);
  } catch (...) {
    ::close(fd);
    ::unlink(path.c_str());
    throw;
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlink(path.c_str());
  }
  return ok;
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
  return writeText(text, directory, log);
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

  const std::string tempPath =
      directory + "/" + kTempPrefix + std::to_string(::getpid()) + "." + crypto::uuidV4();
  if (!writeTemporary(tempPath, text)) {
    log("ENFORCEMENT-HEALTH: FAILED to write filter_state temp at " + tempPath +
        " — sysext will retain last-known-good");
    return false;
  }
  const std::string finalPath = directory + "/" + kFileName;
  if (::rename(tempPath.c_str(), finalPath.c_str()) == 0) {
    return true;
  }
  const std::string error = std::strerror(errno);
  ::unlink(tempPath.c_str());
  log("ENFORCEMENT-HEALTH: FAILED to rename filter_state into place at " + finalPath + ": " +
      error + " — sysext will retain last-known-good");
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
