#pragma once

#include "base/Status.h"

#include <optional>
#include <string>
#include <sys/types.h>

namespace qm {

// A program the helper installs or starts as root must come from a file only
// root can have changed: root owns it and every folder above it, none of
// them is writable by group or others, none is a symbolic link.
namespace TrustedPayload {

// Checks the file at `path` as above, opened without following links; the
// same file's checks hold for the descriptor that is read.
Status check(const std::string &path);

struct CopyFailure {
  bool refused = false; // the source failed the checks (else the write failed)
  std::string message;
};

// Copies the trusted file at `source` to `destination` with `mode`, owned by
// root: read from the checked descriptor, written to a new temporary beside
// the destination and renamed over it. On any failure the destination is
// left as it was and no temporary remains.
std::optional<CopyFailure> copy(const std::string &source, const std::string &destination,
                                mode_t mode);

} // namespace TrustedPayload

} // namespace qm
