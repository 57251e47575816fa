#pragma once

namespace qm {

// How the engine reads time.
class SystemClock {
public:
  virtual ~SystemClock() = default;

  // Seconds on the continuous clock (it keeps counting while the machine
  // sleeps) since the clock's origin; never decreases.
  virtual double monotonicSeconds() const = 0;
  // Wall-clock seconds since the Unix epoch; display and backend exchange only.
  virtual double wallSeconds() const = 0;
};

} // namespace qm
