#pragma once

#include "base/dispatch/SerialQueue.h"
#include "lock-in/LockInQueue.h"
#include "platform/Clocks.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qm {

// The clocks and hooks the app's lock-in coordinator runs on.
struct LockInAppEnvironment {
  // The continuous clock (counts sleep), nanoseconds.
  std::function<std::uint64_t()> nowNs;
  // The uptime clock (stops while asleep), nanoseconds.
  std::function<std::uint64_t()> uptimeNs;
  std::function<std::optional<std::string>()> bootSessionUUID;
  // Continuous-clock time at which the app process started.
  std::function<std::uint64_t()> processStartNs;
  // The backend used while the daemon has reported none.
  std::optional<std::string> defaultAPIBaseURL;
  std::function<void(const std::string &)> log;
  // The coordinator's own queue (the app's main queue): every operation runs
  // on it and every completion hops back to it.
  std::shared_ptr<dispatch::SerialQueue> mainQueue;
  // Writes the queue file; the queue's own atomic owner-only write when empty.
  LockInQueue::Writer queueWriter;

  // The app's environment: the platform's continuous and uptime clocks, the
  // boot session and process start of the lock-in core, and log lines
  // "[LockIn] <message>" on standard error.
  static LockInAppEnvironment production(std::shared_ptr<const platform::Clocks> clocks,
                                         std::shared_ptr<dispatch::SerialQueue> mainQueue,
                                         std::optional<std::string> defaultAPIBaseURL);
};

} // namespace qm
