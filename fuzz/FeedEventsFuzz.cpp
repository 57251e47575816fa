// The status feeds over any event body the backend's stream (or anything
// answering in its place) may push: every body goes to each feed that takes
// pushed events, and whatever is kept is served and written as a status item.
#include "daemon/control/LocalAlertBuffer.h"
#include "daemon/control/ReminderBuffer.h"
#include "daemon/control/TaskResumeBuffer.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  // 2025-03-01T09:30:00Z, so seeds stamped near it are fresh.
  const qm::ReminderBuffer::ConnectionAnchor anchor{1740821400.0, 10.0};
  qm::ReminderBuffer reminders;
  qm::TaskResumeBuffer resumes;
  qm::LocalAlertBuffer alerts;
  for (int round = 0; round < 2; ++round) {
    (void)reminders.ingest(round, bytes, 1, anchor, 10.0 + round, 0);
    (void)resumes.ingest(bytes, 1, round ? std::nullopt : std::optional(anchor), 10.0, 1740821400.0,
                         5.0);
    (void)alerts.ingest(bytes, 1, anchor, 10.0, 0);
  }
  for (const auto &entry : reminders.served(1, 11.0)) {
    (void)entry.statusFields().dump();
  }
  for (const auto &entry : resumes.served(1, 11.0)) {
    (void)entry.statusFields().dump();
  }
  for (const auto &served : alerts.served(1, 11.0)) {
    (void)served.statusFields().dump();
  }
  return 0;
}
