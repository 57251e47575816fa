// Energy read against the server-anchored clock, and the one-shot threshold
// and calendar timers.
#include "daemon/core/BlockingEngine.h"

#include "base/time/TimeFormat.h"

#include <algorithm>
#include <cstdio>

namespace qm {

namespace {

// One-shot timers never fire sooner than this.
constexpr double minimumOneShotDelay = 0.5;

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

double BlockingEngine::autoTrackNow() const {
  if (energyAnchor) {
    return energyAnchor->serverTimeAt(clock->monotonicSeconds());
  }
  return clock->wallSeconds();
}

double BlockingEngine::liveEnergy() const {
  if (currentFormula && energyAnchor) {
    return currentFormula->energy(autoTrackNow());
  }
  return currentState.energy;
}

void BlockingEngine::scheduleThresholdTimer(const EnergyFormula &formula) {
  if (thresholdTimer) {
    thresholdTimer->cancel();
    thresholdTimer.reset();
  }
  const double now = autoTrackNow();
  if (currentState.webBlockingEnabled && currentState.coinsEnabled) {
    if (auto event = formula.crossing(0.0, EnergyFormula::Boundary::lpZero, now)) {
      const double delay = std::max(minimumOneShotDelay, event->date - now);
      log(std::string("Threshold: will ") + (event->willBlock ? "block" : "unblock") + " (" +
          boundaryName(event->boundary) + ") in " + wholeSeconds(delay) + "s");
      thresholdTimer = dispatch::Timer::oneShot(queue, delay, [weak = weakSelf(), formula] {
        if (auto engine = weak.lock()) {
          engine->thresholdTimerFired(formula);
        }
      });
      return;
    }
  }
  log("Threshold: no crossing expected (rate=" + doubleText(formula.rate) + ")");
}

void BlockingEngine::thresholdTimerFired(const EnergyFormula &firedFormula) {
  // Re-arming replaces the timer that holds the caller's formula.
  const EnergyFormula formula = firedFormula;
  const double energy = liveEnergy();
  if (!currentState.coinsEnabled) {
    log("Threshold (lpZero): coins disabled → LP lane inert, not touching shouldBlock");
  } else if (energy <= 0 && currentState.webBlockingEnabled) {
    if (!currentState.shouldBlock && !beaconReleaseActive && !accountDeletionLatched()) {
      char text[64];
      std::snprintf(text, sizeof text, "%.1f", energy);
      log(std::string("Threshold crossed (lpZero): energy=") + text +
          " → engaging shouldBlock=true");
      engage();
      applyBlocking();
      webAutoTrackReconcile(std::nullopt);
    }
  } else if (clockTamperLatched) {
    // Lifting is the backend's decision, applied through frames.
    log("Threshold (lpZero): clock-tamper latched → suppressing lift, holding block");
  }
  scheduleThresholdTimer(formula);
}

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
  calendarBlockTimer = dispatch::Timer::oneShot(queue, delay, [weak = weakSelf()] {
    if (auto engine = weak.lock()) {
      engine->syncTick();
    }
  });
}

} // namespace qm
