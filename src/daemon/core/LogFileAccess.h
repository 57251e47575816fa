#pragma once

#include "platform/LogFiles.h"
#include "platform/Users.h"

#include <string>
#include <sys/types.h>

namespace qm::LogFileAccess {

// The daemon's log tells which apps the person ran and which sites they
// metered: like the platform's own logs, it is for root and the
// administrators' group alone. Without that group, root alone.
inline constexpr const char *administratorsGroup = "adm";
inline constexpr mode_t groupReadableMode = 0640;
inline constexpr mode_t rootOnlyMode = 0600;

struct Access {
  gid_t group = 0;
  mode_t mode = rootOnlyMode;
};

// The access for a log file on the machine whose group database `users` reads.
Access forThisMachine(const platform::Users &users);

// Gives the open file root, the access's group and its mode; a file already
// there from an earlier run with a wider mode is tightened too. False when
// the file could not be changed (not root, or another file system's rules).
bool apply(platform::LogFiles::File &file, const Access &access);

// apply() for the file at `path`, opened without following a link; true
// when there is no such file.
bool applyToPath(platform::LogFiles &files, const std::string &path, const Access &access);

} // namespace qm::LogFileAccess
