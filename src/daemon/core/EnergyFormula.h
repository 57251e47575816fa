#pragma once

#include <optional>
#include <string_view>

namespace qm {

struct BlockingStateData;

// The formula the energy balance follows over time, as the backend sends it:
// a base value at a base time, a steady rate, and two drains that start at
// given instants (a penalty, and the end of a task timer). Instants are
// seconds since 1970; rates are energy per second.
struct EnergyFormula {
  enum class Boundary { lpZero };

  struct ThresholdEvent {
    double date = 0;
    bool willBlock = false; // falling through the threshold
    Boundary boundary = Boundary::lpZero;
    bool operator==(const ThresholdEvent &) const = default;
  };

  double base = 0;
  double rate = 0;
  double baseTime = 0;
  std::optional<double> penaltyStartsAt;
  double penaltyRate = 0;
  std::optional<double> taskTimerDeadline;
  double taskTimerRate = 0;

  bool operator==(const EnergyFormula &) const = default;

  // Nothing when the frame has no readable base time.
  static std::optional<EnergyFormula> from(const BlockingStateData &frame);

  double energy(double at) const;

  // The next instant at or after `now` at which the energy crosses the
  // threshold, looking at the (at most three) linear pieces ahead.
  std::optional<ThresholdEvent> crossing(double threshold, Boundary boundary, double now) const;

  // A frame date: ISO 8601 with a fraction of a second, else with whole
  // seconds; "Z" or a numeric offset. Nothing when neither reads.
  static std::optional<double> parseFrameDate(std::string_view text);

private:
  // The slope of the piece that starts at `t`.
  double slopeFrom(double t) const;
};

const char *boundaryName(EnergyFormula::Boundary boundary);

} // namespace qm
