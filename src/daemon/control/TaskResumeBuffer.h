#pragma once

#include "base/json/Json.h"
#include "daemon/control/ReminderBuffer.h"
#include "daemon/control/StatusFeedRules.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Task resumes pushed by the backend, kept for the app's status poll for
// 120 s on the server's clock. A resume that arrives while a depletion notice
// is still collecting gets a hold credit: its lifetime starts that much later,
// so waiting for the notice costs it nothing. Memory only; engine queue.
class TaskResumeBuffer {
public:
  enum class IngestResult { stored, duplicate, malformed, stale };

  struct Entry {
    std::string eventId;
    std::string taskId;
    std::string taskTitle;
    std::optional<std::string> closingSessionId;
    std::int64_t accountEpoch = 0;
    double ageAtReceipt = 0;
    double receivedAtMono = 0;
    double holdCreditSeconds = 0;

    json::Json statusFields() const;
  };
  struct RecentKey {
    std::int64_t accountEpoch = 0;
    std::string eventId;
    bool operator==(const RecentKey &) const = default;
  };

  static constexpr std::size_t maxEntries = 5;
  static constexpr std::size_t maxRecentIds = 100;
  static constexpr double lifetimeSeconds = 120;

  IngestResult ingest(std::string_view payload, std::int64_t accountEpoch,
                      const std::optional<ReminderBuffer::ConnectionAnchor> &anchor, double monoNow,
                      double wallNow, double holdCredit);
  std::vector<Entry> served(std::int64_t accountEpoch, double monoNow) const;

  const std::vector<Entry> &entries() const { return entries_; }
  const std::deque<RecentKey> &recentIds() const { return recentIds_.keys(); }

private:
  static bool isLive(const Entry &entry, std::int64_t accountEpoch, double monoNow);

  std::vector<Entry> entries_;
  StatusFeedRules::RecentKeys<RecentKey> recentIds_{maxRecentIds};
};

} // namespace qm
