#pragma once

#include "daemon/core/DaemonMode.h"

#include <string>

namespace qm {

// The unit that carries a committed removal on across reboots. The service's
// own unit is disabled when the finisher stops it, and its file goes before
// the marker does, so neither can start the finisher again after a power
// loss or a kill. This oneshot unit, enabled before the service is stopped
// and removed only after the marker, starts the finisher at every boot until
// the removal has ended.
namespace RemovalResumeUnit {

// "com.corvanta.daemon.finish-removal.service" (dev: "com.corvanta.daemon.dev...").
std::string name(DaemonMode mode);
std::string filePath(DaemonMode mode);
// The unit file: the installed program with "--finish-removal", in the
// environment the coordinator gives the finisher.
std::string text(DaemonMode mode, const std::string &programPath);

} // namespace RemovalResumeUnit
} // namespace qm
