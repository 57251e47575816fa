#pragma once

#include "platform/Clocks.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qm {

// What a lease reader knows of "now": the running boot session and the uptime
// clock (stops while asleep, restarts at each boot). The daemon stamps its
// leases from the same platform::Clocks readings.
struct DaemonLeaseClock {
  std::optional<std::string> bootSessionUUID;
  std::uint64_t uptimeNs = 0;

  bool operator==(const DaemonLeaseClock &) const = default;

  // Reads the clock for one process. Keep one per process: the boot session is
  // read once and then cached, since it cannot change while the process runs.
  class Source {
  public:
    explicit Source(std::shared_ptr<const platform::Clocks> clocks);

    // The boot session first, then the uptime read now.
    DaemonLeaseClock current() const;

    // The boot session; nullopt when it cannot be read or is empty. A failed
    // read is not cached, so the next call tries again.
    std::optional<std::string> readBootSessionUUID() const;

  private:
    std::shared_ptr<const platform::Clocks> clocks_;
    mutable std::mutex bootLock_;
    mutable std::optional<std::string> cachedBootSession_;
  };
};

} // namespace qm
