#pragma once

#include "daemon/removal/RemovalLock.h"

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct RemovalMarkerDoc;

// The removal's own file operations: exclusive and durable creation, the
// locked rewrite of a marker or handover file, and the handover listing.
namespace RemovalFiles {

// What a durable write reports when the path, read back, is not a regular
// file (this platform has no "inappropriate file type" error number).
constexpr std::int32_t kNotRegularFile = EINVAL;

// Creates `path` (O_CREAT|O_EXCL|O_NOFOLLOW, 0600) holding exactly `bytes`,
// flushed with its folder and read back. False, with no file left behind,
// when it existed or any step failed.
bool createExclusive(std::string_view bytes, const std::string &path);

struct LockSettings {
  std::string lockPath;
  double timeoutSeconds = 1.0;
  RemovalLock::Env env = RemovalLock::Env::real();
};

// Rewrites the file at `path` with the document under the removal lock.
// False (and a log line) when the lock stays busy or the replacement fails;
// the caller repeats the step at its next tick.
bool save(const RemovalMarkerDoc &doc, const std::string &path, const LockSettings &lock,
          const std::function<void(std::string_view)> &log);

// Creates or keeps an empty flag file durably (never truncating, never
// following a link); 0 or the error number.
std::int32_t writeEmptyConfirmedReportingErrno(const std::string &path);

// The handover files of the state directory ("removal-handover*.json", regular
// files only), full paths in plain string order; empty when it cannot be listed.
std::vector<std::string> handoverPaths(const std::string &stateDir);

// fsync of the folder holding `path`; errors are ignored.
void syncDirectoryOf(const std::string &path);

} // namespace RemovalFiles
} // namespace qm
