#pragma once

#include "base/json/Json.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qm {

// The entries of the daemon's feeds in the status reply. Each `decode`
// answers none for an entry the app cannot read or use; the status record
// drops such entries one by one.

struct PendingReminder {
  enum class Kind { fire, overdue };
  std::int64_t eventId = 0;
  std::string taskId;
  Kind kind = Kind::fire;
  std::string title;
  std::string notificationTitle;
  std::string body;

  // All six members required; title and body of the notice not empty.
  static std::optional<PendingReminder> decode(const json::Json &entry);
  bool operator==(const PendingReminder &) const = default;
};

struct PendingLocalAlert {
  std::int64_t alertId = 0;
  std::string kind;
  std::string notificationTitle;
  std::string body;
  std::string soundPrefix; // may be empty
  double expiresInSeconds = 0;
  std::optional<std::map<std::string, std::string>> open; // another type: absent

  // Kind, title and body not empty and a lifetime above 0.
  static std::optional<PendingLocalAlert> decode(const json::Json &entry);
  bool operator==(const PendingLocalAlert &) const = default;
};

enum class AppRejectionReason {
  alwaysBlocked,
  situation,
  coinsDepleted,
  dailyCap,
  activeTask,
  authorizationUnconfirmed,
  unspecified,
};

// Exact, case-sensitive raw values; anything else is `unspecified`.
AppRejectionReason appRejectionReason(const std::string &raw);

struct PendingAppRejection {
  enum class Kind { rejectedOpen, sessionEnded };
  std::string eventId;
  std::string app;
  AppRejectionReason reason = AppRejectionReason::unspecified;
  Kind kind = Kind::rejectedOpen;

  static std::optional<PendingAppRejection> decode(const json::Json &entry);
  bool operator==(const PendingAppRejection &) const = default;
};

struct PendingTaskResume {
  std::string eventId;
  std::string taskId;
  std::string taskTitle;
  std::optional<std::string> closingSessionId;

  static std::optional<PendingTaskResume> decode(const json::Json &entry);
  bool operator==(const PendingTaskResume &) const = default;
};

struct PendingDepletion {
  struct Target {
    enum class Kind { app, website };
    std::string target;
    Kind kind = Kind::app;
    bool operator==(const Target &) const = default;
  };
  std::string eventId;
  std::vector<Target> targets; // at least one
  std::set<std::string> closingSessionIds;

  static std::optional<PendingDepletion> decode(const json::Json &entry);
  bool operator==(const PendingDepletion &) const = default;
};

} // namespace qm
