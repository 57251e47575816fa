#pragma once

#include "daemon/core/DaemonMode.h"

namespace qm {

// The "--finish-removal" run of the daemon's program: the finisher over this
// machine's service manager, users and files. Returns the exit status.
int finishRemovalMain(DaemonMode mode);

} // namespace qm
