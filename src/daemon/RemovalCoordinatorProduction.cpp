/*
 * Builds the set of collaborators and callbacks through which the removal coordinator reaches the
 * real machine. It starts from the mode's defaults and then fills in members one by one; nothing
 * is scanned or sent here, since that work sits in lambdas run later. The callbacks share one user
 * source, one user cache and the caller's clocks.
 */
#include "daemon/RemovalCoordinatorProduction.h"

#include "base/log/LogLine.h"
#include "daemon/apps/AppPresenceScan.h"
#include "daemon/apps/AppPresenceWatcher.h"
#include "daemon/apps/CachedRemovalUsers.h"
#include "daemon/backend/BackendSync.h"
#include "daemon/removal/RemovalHelperSpawn.h"
#include "platform/linux/CurlHttpClient.h"
#include "platform/linux/InotifyFileWatch.h"
#include "platform/linux/LinuxBundleInfo.h"
#include "platform/linux/LinuxUsers.h"
#include "platform/linux/PosixCommandRunner.h"

namespace qm {

// The lambdas outlive this call, so they capture shared pointers by value; a reference capture
// would dangle once the function returns. They dereference clocks and crashReporter unchecked, so
// both must be non-null.
RemovalCoordinator::Env
removalCoordinatorProductionEnv(std::shared_ptr<BlockingEngine> engine, DaemonMode mode,
                                std::shared_ptr<const platform::Clocks> clocks,
                                std::shared_ptr<platform::CrashReporter> crashReporter) {
  auto env = RemovalCoordinator::Env::forMode(mode);
  env.engine = engine;
  // Each call makes a fresh BackendSync, but all of them go through the one shared HTTP client.
  env.backend = [] {
    return std::make_shared<BackendSync>(DaemonMode::defaultBaseURL(),
                                         platform::CurlHttpClient::shared());
  };
  env.spawner = std::make_shared<PosixRemovalHelperSpawner>(
      PosixRemovalHelperSpawner::systemdScopeLauncher());
  auto users = std::make_shared<platform::LinuxUsers>();
  // The presence scan and the watch paths both read users through this cache, passing it the
  // uptime reading, while consoleUser below asks the user source directly.
  auto cachedUsers =
      std::make_shared<CachedRemovalUsers>([users] { return RemovalUser::all(*users); });
  auto bundles = std::make_shared<platform::LinuxBundleInfo>();
  env.appPresence = [mode, clocks, cachedUsers, bundles](const std::optional<std::string> &path) {
    return AppPresenceScan::scan(mode, "", cachedUsers->get(clocks->uptimeSeconds()), path,
                                 *bundles);
  };
  env.presenceWatcher = AppPresenceWatcher::create(std::make_shared<platform::InotifyFileWatch>());
  env.presenceWatchPaths = [clocks, cachedUsers](const std::optional<std::string> &path) {
    return AppPresenceWatcher::paths("", cachedUsers->get(clocks->uptimeSeconds()), path);
  };
  env.consoleUser = [users] { return RemovalNotifier::consoleUser(*users); };
  env.notifyCommands = std::make_shared<platform::PosixCommandRunner>();
  env.now = [clocks] { return clocks->wallSeconds(); };
  env.log = [](std::string_view message) {
    log::writeStderrLine("removal: " + std::string(message));
  };
  env.report = [crashReporter](std::string_view message) {
    const std::string line = "removal: " + std::string(message);
    log::writeStderrLine(line);
    crashReporter->captureMessage(line);
  };
  env.peers = std::make_shared<AppPeerSightings>();
  // Copies stateDir as it stands now, so forMode must have run first and a later change to
  // env.stateDir does not reach this callback.
  env.enrollment = [stateDir = env.stateDir, mode] {
    return EnrollmentMarker::status(stateDir, mode.statePath());
  };
  env.elapsedNow = [clocks] { return clocks->continuousSeconds(); };
  env.awakeNow = [clocks] { return clocks->uptimeSeconds(); };
  env.lenientServes = std::make_shared<LenientServeLedger>();
  env.publisher = FilterStatePublisher::shared();
  return env;
}

} // namespace qm
