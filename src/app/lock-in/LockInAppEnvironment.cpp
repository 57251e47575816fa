/*
 * Wires the environment's hooks to the platform clocks; each clock hook holds a share of the
 * clocks, so they last as long as any copy of the hooks.
 */
#include "app/lock-in/LockInAppEnvironment.h"

#include "base/log/LogLine.h"
#include "lock-in/LockInClock.h"

#include <utility>

namespace qm {

LockInAppEnvironment
LockInAppEnvironment::production(std::shared_ptr<const platform::Clocks> clocks,
                                 std::shared_ptr<dispatch::SerialQueue> mainQueue,
                                 std::optional<std::string> defaultAPIBaseURL) {
  LockInAppEnvironment env;
  env.nowNs = [clocks] { return clocks->continuousNs(); };
  env.uptimeNs = [clocks] { return clocks->uptimeNs(); };
  env.bootSessionUUID = [clocks] { return LockInClock::bootSessionUUID(*clocks); };
  env.processStartNs = [clocks] { return LockInClock::processStart(*clocks).continuousNs; };
  env.defaultAPIBaseURL = std::move(defaultAPIBaseURL);
  env.log = [](const std::string &message) { log::writeStderrLine("[LockIn] " + message); };
  env.mainQueue = std::move(mainQueue);
  // queueWriter is still empty here, so the queue falls back to its own file write.
  return env;
}

} // namespace qm
