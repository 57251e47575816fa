#pragma once

#include "daemon/apps/AppPresence.h"
#include "platform/Clocks.h"

#include <cstdint>
#include <optional>

namespace qm {

// Seconds of the clock that stops while the machine sleeps (CLOCK_MONOTONIC).
struct AwakeInstant {
  double seconds = 0;
  auto operator<=>(const AwakeInstant &) const = default;
  static AwakeInstant now(const platform::Clocks &clocks) { return {clocks.uptimeSeconds()}; }
};

// Seconds of the clock that keeps counting during sleep (CLOCK_BOOTTIME).
struct ElapsedInstant {
  double seconds = 0;
  auto operator<=>(const ElapsedInstant &) const = default;
  static ElapsedInstant now(const platform::Clocks &clocks) { return {clocks.continuousSeconds()}; }
};

// Turns a stream of presence readings into verdicts: the app is gone only
// after 10 s of awake time without it, an incomplete bundle is tolerated for
// 300 s, and every sleep starts the grace again.
struct AppPresencePolicy {
  enum class Verdict : std::uint8_t { present, absentWithinGrace, gone, paused };

  static constexpr double absenceGraceSeconds = 10;
  static constexpr double incompleteToleranceSeconds = 300;
  // Growth of (elapsed - awake) taken as a sleep.
  static constexpr double sleepThresholdSeconds = 1;

  std::optional<AwakeInstant> absentSince;
  std::optional<AwakeInstant> incompleteSince;
  std::optional<double> lastSleepOffset;

  bool operator==(const AppPresencePolicy &) const = default;

  // The caller serialises calls.
  Verdict observe(AppPresence reading, AwakeInstant awake, ElapsedInstant elapsed);
};

} // namespace qm
