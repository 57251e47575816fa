#pragma once

#include "daemon/core/BlockingEngine.h"
#include "daemon/core/DaemonMode.h"
#include "daemon/removal/RemovalCoordinator.h"
#include "platform/Clocks.h"
#include "platform/CrashReporter.h"

#include <memory>

namespace qm {

// The coordinator's environment in the running daemon: the engine, a new
// backend client for every call, the finisher started in a scope of its own,
// the app found on this machine's disks and the console user's session.
RemovalCoordinator::Env
removalCoordinatorProductionEnv(std::shared_ptr<BlockingEngine> engine, DaemonMode mode,
                                std::shared_ptr<const platform::Clocks> clocks,
                                std::shared_ptr<platform::CrashReporter> crashReporter);

} // namespace qm
