/*
 * Turns a backend frame into a piecewise linear energy curve, then gives the level at an instant
 * and the next time the level meets a threshold. from() fills the fields; crossing() walks the
 * linear pieces ahead, taking the level at the start of a piece from energy() and its slope from
 * slopeFrom(). Those two must describe the same curve, so a change to how a drain counts in one
 * needs the matching change in the other.
 */
#include "daemon/core/EnergyFormula.h"

#include "base/time/TimeFormat.h"
#include "daemon/backend/BlockingStateData.h"

#include <algorithm>
#include <vector>

namespace qm {

std::optional<double> EnergyFormula::parseFrameDate(std::string_view text) {
  if (auto withFraction = timefmt::parseISO8601Fractional(text)) {
    return withFraction;
  }
  return timefmt::parseISO8601WholeSeconds(text);
}

std::optional<EnergyFormula> EnergyFormula::from(const BlockingStateData &frame) {
  if (!frame.energyBaseTime) {
    return std::nullopt;
  }
  const auto baseTime = parseFrameDate(*frame.energyBaseTime);
  if (!baseTime) {
    return std::nullopt;
  }
  EnergyFormula formula;
  formula.base = frame.energyBase.value_or(frame.energy);
  formula.rate = frame.energyRate.value_or(0);
  formula.baseTime = *baseTime;
  if (frame.penaltyStartsAt) {
    formula.penaltyStartsAt = parseFrameDate(*frame.penaltyStartsAt);
  }
  formula.penaltyRate = frame.penaltyRateValue.value_or(0);
  if (frame.energyTaskTimerDeadlineAt) {
    formula.taskTimerDeadline = parseFrameDate(*frame.energyTaskTimerDeadlineAt);
  }
  formula.taskTimerRate = frame.energyTaskTimerRatePerSec.value_or(0);
  return formula;
}

double EnergyFormula::energy(double at) const {
  double e = base + (at - baseTime) * rate;
  if (taskTimerDeadline) {
    // The task drain never reaches back before the base time, and a negative
    // task rate never adds energy.
    const double start = std::max(*taskTimerDeadline, baseTime);
    e -= std::max(at - start, 0.0) * std::max(taskTimerRate, 0.0);
  }
  if (penaltyStartsAt && at > *penaltyStartsAt) {
    // The penalty is not clamped to the base time as the task drain is: with a start 10 s before
    // the base and a rate of 1, it has already taken 10 at the base time.
    e -= (at - *penaltyStartsAt) * penaltyRate;
  }
  return e;
}

double EnergyFormula::slopeFrom(double t) const {
  double slope = rate;
  // The comparison includes the start itself: energy() has drained nothing at that instant, but
  // the piece beginning there already falls faster.
  if (penaltyStartsAt && t >= *penaltyStartsAt) {
    slope -= penaltyRate;
  }
  if (taskTimerDeadline && t >= *taskTimerDeadline) {
    slope -= std::max(taskTimerRate, 0.0);
  }
  return slope;
}

std::optional<EnergyFormula::ThresholdEvent>
EnergyFormula::crossing(double threshold, Boundary boundary, double now) const {
  std::vector<double> breakpoints;
  for (const auto &point : {taskTimerDeadline, penaltyStartsAt}) {
    // Starts at or before now need no piece of their own, since energy(now) and slopeFrom(now)
    // already include them.
    if (point && *point > now) {
      breakpoints.push_back(*point);
    }
  }
  std::sort(breakpoints.begin(), breakpoints.end());
  breakpoints.erase(std::unique(breakpoints.begin(), breakpoints.end()), breakpoints.end());

  std::vector<double> starts{now};
  starts.insert(starts.end(), breakpoints.begin(), breakpoints.end());
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const double t0 = starts[i];
    const double level = energy(t0);
    const double slope = slopeFrom(t0);
    // A level exactly at the threshold counts only when rising. A flat piece is never heading,
    // which also keeps the division below away from a zero slope.
    const bool heading = (threshold < level && slope < 0) || (threshold >= level && slope > 0);
    if (!heading) {
      continue;
    }
    // With base 10, rate 0.25 and a task drain of 0.5 from 100 s on, the first piece rises away
    // from 0; the second starts at 35 with slope -0.25 and gives 100 + 35 / 0.25 = 240 s.
    const double at = t0 + (threshold - level) / slope;
    const bool lastPiece = i + 1 == starts.size();
    if (lastPiece) {
      return ThresholdEvent{at, slope < 0, boundary};
    }
    const double end = starts[i + 1];
    if (at > end) {
      continue;
    }
    if (at == end && slope > 0) {
      // A rise that stops exactly at the threshold only touches it.
      if (slopeFrom(end) > 0) {
        return ThresholdEvent{at, false, boundary};
      }
      continue;
    }
    return ThresholdEvent{at, slope < 0, boundary};
  }
  return std::nullopt;
}

const char *boundaryName(EnergyFormula::Boundary boundary) {
  switch (boundary) {
  case EnergyFormula::Boundary::lpZero:
    return "lpZero";
  }
  return "lpZero";
}

} // namespace qm
