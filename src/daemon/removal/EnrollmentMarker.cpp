/*
 * Decides whether an installation was ever enrolled from two things on disk: the marker file and,
 * without one, the contents of the state file. The status check only reads them, while recording
 * creates the marker and does nothing when one is found. Doubt leans towards enrolled: a path that
 * exists but cannot be examined, read or decoded counts as evidence. Nothing is cached, so every
 * call looks at the disk again.
 */
#include "daemon/removal/EnrollmentMarker.h"

#include "base/files/AtomicFile.h"
#include "base/log/LogLine.h"
#include "daemon/removal/RemovalFiles.h"

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>

namespace qm::EnrollmentMarker {

namespace {

// state.json holds the whole policy; it is read whole, as the daemon does.
constexpr std::size_t kMaxStateFileBytes = 64 * 1024 * 1024;

// A value that is set but empty is no evidence: a token of "" counts the same as no token.
bool nonEmpty(const std::optional<std::string> &text) { return text && !text->empty(); }
bool nonEmpty(const std::optional<BlockingState::List> &list) { return list && !list->empty(); }

} // namespace

std::string path(const std::string &stateDir) { return stateDir + "/enrolled"; }

bool markerPresent(const std::string &stateDir) {
  struct stat info {};
  // lstat does not follow links, so a link with no target still counts as present. errno is looked
  // at only after a failure; EACCES, for example, gives true.
  return ::lstat(path(stateDir).c_str(), &info) == 0 || errno != ENOENT;
}

std::optional<double> enrolledAt(const std::string &stateDir) {
  struct stat info {};
  if (::lstat(path(stateDir).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  // 5 s and 500000000 ns give 5.5.
  return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

bool carriesEvidence(const BlockingState &state) {
  // One hit is enough. A state that decodes but holds none of these gives false.
  return nonEmpty(state.authToken) || nonEmpty(state.deviceApiToken) || nonEmpty(state.deviceId) ||
         state.lastSync || state.accountDeletedAt || !state.blockedDomains.empty() ||
         !state.blockedApps.empty() || !state.autoTrackDomains.empty() ||
         !state.autoTrackApps.empty() || nonEmpty(state.situationBlockedDomains) ||
         nonEmpty(state.situationBlockedApps) || nonEmpty(state.situationMeteredDomains) ||
         nonEmpty(state.situationMeteredApps) || nonEmpty(state.meteredDomains) ||
         !state.autoTrackSessions.empty() || (state.webSessions && !state.webSessions->empty());
}

std::optional<bool> stateFileImpliesEnrollment(const std::string &statePath) {
  struct stat info {};
  if (::lstat(statePath.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      return std::nullopt;
    }
    return true;
  }
  // lstat only showed that something exists. A folder gets this far, fails to read as a file and
  // so counts as enrolled.
  const auto text = files::readFile(statePath, kMaxStateFileBytes);
  if (!text) {
    return true;
  }
  const auto state = BlockingState::decode(*text);
  return state ? carriesEvidence(*state) : true;
}

Status status(const std::string &stateDir, const std::string &statePath) {
  // The marker comes first, so the state file, which can be large, is read only without one. A
  // missing state file becomes false here.
  return markerPresent(stateDir) || stateFileImpliesEnrollment(statePath).value_or(false)
             ? Status::enrolled
             : Status::neverEnrolled;
}

bool record(const std::string &stateDir, std::string_view reason, const Log &log) {
  if (markerPresent(stateDir)) {
    return false;
  }
  // Calling an empty std::function throws, so the default argument is replaced before use.
  const auto write = log ? log : Log(log::writeStderrLine);
  const std::int32_t error = RemovalFiles::writeEmptyConfirmedReportingErrno(path(stateDir));
  if (error == 0) {
    write("removal: enrollment marker written (" + std::string(reason) + ")");
    return true;
  }
  write("ENFORCEMENT-HEALTH enrollment marker write FAILED errno=" + std::to_string(error) + " (" +
        std::string(reason) + "); retried on the next credential forward and at boot");
  // False means either "already there" or "write failed"; only the log line tells them apart.
  return false;
}

std::optional<std::string> resolvedStateDir(const std::string &statePath) {
  const std::string directory = std::filesystem::path(statePath).parent_path().string();
  if (directory.empty()) {
    return std::nullopt;
  }
  return directory;
}

} // namespace qm::EnrollmentMarker
