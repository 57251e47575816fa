#pragma once

#include "base/json/Json.h"
#include "lock-in/LockInControl.h"
#include "lock-in/LockInCredential.h"
#include "lock-in/LockInObservation.h"
#include "lock-in/LockInQueue.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace qm {

// Tells the backend once per boot, control and account that the control was
// on, stamped with the earliest on reading of the boot. Remembers for which
// boot and account that was queued; a failed queue write marks nothing, so
// the next on reading tries again. A plain value owned by one serial context.
struct LockInFirstOnLatch {
  struct Mark {
    std::string bootSessionUUID;
    std::string tokenFingerprint;
    bool operator==(const Mark &) const = default;
  };
  struct Seen {
    std::string bootSessionUUID;
    std::uint64_t atNs = 0;
    bool operator==(const Seen &) const = default;
  };
  struct Outcome {
    std::optional<LockInObservation> queued;
    bool writeFailed = false;
  };

  // Keys are the controls' raw values.
  std::map<std::string, Mark> sent;
  std::map<std::string, Seen> earliest;

  bool operator==(const LockInFirstOnLatch &) const = default;

  // Keeps the earliest on reading of the boot: replaced when missing, of
  // another boot, or later than now.
  void recordOn(LockInControl control, const std::string &bootSessionUUID, std::uint64_t nowNs);
  Outcome enqueueFirstOn(LockInControl control, const std::optional<LockInCredential> &credential,
                         const std::optional<std::string> &bootSessionUUID, LockInQueue &queue);

  // {"sent": {control: mark}, "earliest": {control: seen}}; every key required.
  json::Json toJson() const;
  static std::optional<LockInFirstOnLatch> fromJson(const json::Json &value);
};

} // namespace qm
