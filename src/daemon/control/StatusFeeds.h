#pragma once

#include "daemon/control/AppRejectionBuffer.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// The status feeds the engine holds for the app's status reply: what server
// events and local decisions pushed, per account epoch. Only their storage is
// declared here; filling and serving them belong to the status subsystem.
struct StatusFeedEntry {
  std::string payload; // compact JSON as received
  std::int64_t accountEpoch = 0;
  double receivedAtMono = 0;
};

struct ReminderBuffer {
  std::vector<StatusFeedEntry> entries;
  std::deque<std::int64_t> recentIds;
};

struct TaskResumeBuffer {
  std::vector<StatusFeedEntry> entries;
  std::deque<std::string> recentIds;
};

struct LocalAlertBuffer {
  std::vector<StatusFeedEntry> entries;
  std::deque<std::string> recentIds;
};

struct DepletionFeedbackBuffer {
  std::vector<StatusFeedEntry> entries;
  std::optional<StatusFeedEntry> episode;
};

} // namespace qm
