// The 2 s process tick and the clock-tamper latch.
#include "daemon/core/BlockingEngine.h"

namespace qm {

namespace {

// A backward step of the wall clock larger than this between two checks latches.
constexpr double tamperThresholdSeconds = 120;

} // namespace

void BlockingEngine::processTick() {
  if (removalInert) {
    return;
  }
  reconcileBeaconRelease();

  if (detectBackwardClockJump()) {
    if (!clockTamperLatched) {
      log("\u26A0\uFE0F CLOCK TAMPER (#1234): wall clock rolled backward vs monotonic → latching + "
          "fail-closed engage");
    }
    clockTamperLatched = true;
    if (!currentState.shouldBlock && !beaconReleaseActive && !accountDeletionLatched()) {
      engage();
      applyBlocking();
      webAutoTrackReconcile(std::nullopt);
    }
  }

  // A NaN energy is not "at most 0", so it never engages.
  if (!currentState.shouldBlock && !beaconReleaseActive && !accountDeletionLatched() &&
      liveEnergy() <= 0 && currentState.coinsEnabled && currentState.webBlockingEnabled) {
    engage();
    log("processTick lpZero backstop: anchored energy ≤0 → engaging block: the balance ran out, " +
        blockedWords(liveEnergy()));
    applyBlocking();
    webAutoTrackReconcile(std::nullopt);
  }

  // Dispatched ahead of the running apps' picture: that picture waits for
  // the content it reads, and the kills that need none go first.
  dispatchBlacklistScan();
  autoTrackTick();
}

void BlockingEngine::dispatchBlacklistScan() {
  const std::vector<std::string> apps =
      beaconReleaseActive ? std::vector<std::string>{} : currentState.effectiveHardApps();
  if (!apps.empty()) {
    dispatchFencedKillScan(KillDecisionContext::Kind::blacklist, apps, "blacklist",
                           KillFence::stateGeneration, std::nullopt);
  }
}

bool BlockingEngine::detectBackwardClockJump() {
  const double now = clock->wallSeconds();
  const double mono = clock->monotonicSeconds();
  if (!lastObservedWall || !lastObservedMonotonic) {
    lastObservedWall = now;
    lastObservedMonotonic = mono;
    return false;
  }
  // Both readings count time asleep, so sleep is no jump; a forward step of
  // the wall clock gives a negative value and is never one either.
  const double jump = (mono - *lastObservedMonotonic) - (now - *lastObservedWall);
  lastObservedWall = now;
  lastObservedMonotonic = mono;
  return jump > tamperThresholdSeconds;
}

} // namespace qm
