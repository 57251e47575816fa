#pragma once

#include "lock-in/LockInControl.h"
#include "lock-in/LockInCredential.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qm {

enum class LockInReadingState { on, off, unknown };

// One reading of a control as the episode tracker takes it. Times are on the
// continuous clock (counts sleep) unless named uptime.
struct LockInReading {
  struct AwakeSample {
    // The uptime clock (stops during sleep) when the reading was handled.
    std::uint64_t uptimeNs = 0;
    // When the reading itself was observed; a sample without it is not used.
    std::optional<std::uint64_t> observedAtNs;
  };

  LockInControl control = LockInControl::blockingService;
  LockInReadingState state = LockInReadingState::unknown;
  // Off, but it must not count: no episode opens, no awake time accrues.
  bool suppressed = false;
  // The reason text of an episode this reading opens.
  std::string reason;
  std::optional<LockInCredential> credential;
  std::optional<std::string> bootSessionUUID;
  std::uint64_t nowNs = 0;
  // When this app process started.
  std::uint64_t processStartNs = 0;
  // Absent while awake accrual is paused (the machine or its displays sleep).
  std::optional<AwakeSample> awakeSample;
};

} // namespace qm
