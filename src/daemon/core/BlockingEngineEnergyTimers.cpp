// Energy read against the server-anchored clock, and the one-shot threshold
// and calendar timers.
#include "daemon/core/BlockingEngine.h"

#include "base/time/TimeFormat.h"
#include "daemon/core/BlockingStateWords.h"

#include <algorithm>
#include <cstdio>

namespace qm {

namespace {

// One-shot timers never fire sooner than this.
constexpr double minimumOneShotDelay = 0.5;

// Rounds to the nearest second for log text, so 89.6 reads as "90" and the 0.5 s minimum delay as
// "0"; the timers themselves get the unrounded value.
std::string wholeSeconds(double seconds) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.0f", seconds);
  return buffer;
}

// Absent or empty text gives no date; otherwise a date-time with a fraction
// of a second, else with whole seconds.
std::optional<double> calendarDate(const std::optional<std::string> &text) {
  if (!text || text->empty()) {
    return std::nullopt;
  }
  if (auto date = timefmt::parseISO8601Fractional(*text)) {
    return date;
  }
  return timefmt::parseISO8601WholeSeconds(*text);
}

} // namespace

// With an anchor, time follows the monotonic clock, so changing the wall clock does not move it.
// Without one the wall clock stands in.
double BlockingEngine::autoTrackNow() const {
  if (energyAnchor) {
    return energyAnchor->serverTimeAt(clock->monotonicSeconds());
  }
  return clock->wallSeconds();
}

// Needs both a formula and an anchor to work out the balance for this moment; lacking either, it
// returns the energy last stored in the state.
double BlockingEngine::liveEnergy() const {
  if (currentFormula && energyAnchor) {
    return currentFormula->energy(autoTrackNow());
  }
  return currentState.energy;
}

// Takes the energy from the caller, so the text quotes the same value the decision was based on.
std::string BlockingEngine::blockedWords(double energy) {
  // The set the tunnels admit by, held until the lists change; the names
  // shown are the first few the lists give that it holds.
  const std::shared_ptr<const DomainSet> sites = webTunnelHardDomains.of(currentState);
  BlockingStateWords::Picture picture;
  picture.siteCount = sites->size();
  const auto blockedSite = [&](const std::string &name) {
    return sites->containsEqualOrUnder(name);
  };
  for (const auto *list : {&currentState.blockedDomains, &currentState.autoTrackDomains}) {
    for (const std::string &name : *list) {
      // The break leaves only the inner loop, but a full list stops the second pass at its first
      // name too. Blocked domains come first and so take the places before auto-track domains.
      if (picture.someSites.size() == BlockingStateWords::namesShown) {
        break;
      }
      // A name present in both lists is shown once.
      if (blockedSite(name) && std::find(picture.someSites.begin(), picture.someSites.end(),
                                         name) == picture.someSites.end()) {
        picture.someSites.push_back(name);
      }
    }
  }
  const std::vector<std::string> apps = currentState.effectiveHardApps();
  picture.appCount = apps.size();
  picture.someApps.assign(apps.begin(),
                          apps.begin() + static_cast<std::ptrdiff_t>(std::min(
                                             apps.size(), BlockingStateWords::namesShown)));
  // Auto-track entries that the blocked set already covers are left out, so a site is not counted
  // as both blocked and metered.
  picture.meteredSites = static_cast<std::size_t>(
      std::count_if(currentState.autoTrackDomains.begin(), currentState.autoTrackDomains.end(),
                    [&](const std::string &name) { return !blockedSite(name); }));
  picture.meteredApps = static_cast<std::size_t>(
      std::count_if(currentState.autoTrackApps.begin(), currentState.autoTrackApps.end(),
                    [&](const std::string &id) {
                      return std::find(apps.begin(), apps.end(), id) == apps.end();
                    }));
  picture.blocking = currentState.shouldBlock;
  picture.coinsEnabled = currentState.coinsEnabled;
  picture.energy = energy;
  return BlockingStateWords::blocked(picture);
}

// Cancels the pending timer before anything else, so at most one is armed, and none remains when
// web blocking or coins are off or the formula gives no crossing.
void BlockingEngine::scheduleThresholdTimer(const EnergyFormula &formula) {
  if (thresholdTimer) {
    thresholdTimer->cancel();
    thresholdTimer.reset();
  }
  const double now = autoTrackNow();
  if (currentState.webBlockingEnabled && currentState.coinsEnabled) {
    if (auto event = formula.crossing(0.0, EnergyFormula::Boundary::lpZero, now)) {
      // A crossing 90 s ahead waits 90 s; one 0.1 s ahead or already past waits 0.5 s, which keeps
      // the re-arming after each firing from spinning.
      const double delay = std::max(minimumOneShotDelay, event->date - now);
      log(std::string("Threshold: will ") + (event->willBlock ? "block" : "unblock") + " (" +
          boundaryName(event->boundary) + ") in " + wholeSeconds(delay) + "s");
      // The weak reference lets the engine be destroyed while the timer is pending, and the
      // formula is captured by value to outlive this call.
      thresholdTimer = dispatch::Timer::oneShot(queue, delay, [weak = weakSelf(), formula] {
        if (auto engine = weak.lock()) {
          engine->thresholdTimerFired(formula);
        }
      });
      return;
    }
  }
  log("Threshold: no crossing expected (rate=" + BlockingStateWords::ratePerHour(formula.rate) +
      ")");
}

// Decides from the state at firing time, since flags and balance may have changed after arming.
// Only a balance at or below zero engages blocking here; no branch lifts it.
void BlockingEngine::thresholdTimerFired(const EnergyFormula &firedFormula) {
  // Re-arming replaces the timer that holds the caller's formula.
  const EnergyFormula formula = firedFormula;
  const double energy = liveEnergy();
  if (!currentState.coinsEnabled) {
    log("Threshold (lpZero): coins disabled → LP lane inert, not touching shouldBlock");
  } else if (energy <= 0 && currentState.webBlockingEnabled) {
    if (!currentState.shouldBlock && !beaconReleaseActive && !accountDeletionLatched()) {
      // Must precede the log line, because blockedWords() reads shouldBlock from the current
      // state.
      engage();
      log("Threshold crossed (lpZero): energy=" + BlockingStateWords::coins(energy) +
          " → engaging shouldBlock=true: the balance ran out, " + blockedWords(energy));
      applyBlocking();
      webAutoTrackReconcile(std::nullopt);
    }
  } else if (clockTamperLatched) {
    // Lifting is the backend's decision, applied through frames.
    log("Threshold (lpZero): clock-tamper latched → suppressing lift, holding block");
  }
  scheduleThresholdTimer(formula);
}

// Arms one timer for the earlier of the two dates that is still ahead. With now at 1000, a start
// of 900 is skipped and an end of 1600 gives a delay of 600 s.
void BlockingEngine::scheduleCalendarBlockTimer(const BlockingStateData &frame) {
  if (calendarBlockTimer) {
    calendarBlockTimer->cancel();
    calendarBlockTimer.reset();
  }
  const double now = clock->wallSeconds();
  std::optional<double> next;
  for (const auto &text : {frame.nextCalendarBlockAt, frame.calendarBlockEndsAt}) {
    if (auto date = calendarDate(text); date && *date > now) {
      next = next ? std::min(*next, *date) : *date;
    }
  }
  if (!next) {
    log("Calendar timer: no upcoming transition");
    return;
  }
  const double delay = std::max(minimumOneShotDelay, *next - now);
  log("Calendar timer: refresh in " + wholeSeconds(delay) + "s");
  // Firing changes no blocking state directly; it runs a sync tick.
  calendarBlockTimer = dispatch::Timer::oneShot(queue, delay, [weak = weakSelf()] {
    if (auto engine = weak.lock()) {
      engine->syncTick();
    }
  });
}

} // namespace qm
