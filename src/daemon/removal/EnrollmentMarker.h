#pragma once

#include "daemon/core/BlockingState.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The empty file "enrolled" in the state directory says that this
// installation was signed in or synced at least once; its modification time
// is when. Written once, removed only by the finisher.
namespace EnrollmentMarker {

enum class Status { enrolled, neverEnrolled };

using Log = std::function<void(std::string_view line)>;

std::string path(const std::string &stateDir);

// True unless lstat says there is no such file: an unexpected error counts
// as present, so a doubt never makes an installation look unenrolled.
bool markerPresent(const std::string &stateDir);
// The marker's modification time (seconds since 1970), for a regular file.
std::optional<double> enrolledAt(const std::string &stateDir);
bool carriesEvidence(const BlockingState &state);
// Nothing when the state file does not exist; true when it exists but cannot
// be examined, read or decoded.
std::optional<bool> stateFileImpliesEnrollment(const std::string &statePath);
Status status(const std::string &stateDir, const std::string &statePath);

// Creates the marker unless present; true only when this call created it.
// Logs the write or its failure (to standard error unless given a log).
bool record(const std::string &stateDir, std::string_view reason, const Log &log = {});

// The folder holding the state file; nothing for a bare file name.
std::optional<std::string> resolvedStateDir(const std::string &statePath);

} // namespace EnrollmentMarker
} // namespace qm
