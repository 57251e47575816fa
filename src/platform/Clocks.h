#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qm::platform {

// The readings every lease, timer and record is built on. Writers and readers
// of a lease must use the same clock.
class Clocks {
public:
  virtual ~Clocks() = default;

  // Counts time asleep (the "continuous" or "elapsed" clock).
  virtual std::uint64_t continuousNs() const = 0;
  // Stops while asleep (the "uptime" or "awake" clock; dispatch time).
  virtual std::uint64_t uptimeNs() const = 0;
  // Wall clock, nanoseconds since the Unix epoch; display and backend only.
  virtual std::int64_t wallNs() const = 0;
  // The identifier of the current boot; nullopt when it cannot be read.
  virtual std::optional<std::string> bootSessionId() const = 0;
  // The kernel's boot time in whole seconds since the Unix epoch; nullopt
  // when it cannot be read. It tells boots apart where a record must not
  // outlive its boot.
  virtual std::optional<std::int64_t> bootTimeSeconds() const { return std::nullopt; }

  double continuousSeconds() const { return static_cast<double>(continuousNs()) / 1e9; }
  double uptimeSeconds() const { return static_cast<double>(uptimeNs()) / 1e9; }
  double wallSeconds() const { return static_cast<double>(wallNs()) / 1e9; }
};

} // namespace qm::platform
