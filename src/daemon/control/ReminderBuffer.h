#pragma once

#include "base/json/Json.h"
#include "daemon/backend/ConnectionAnchor.h"
#include "daemon/control/StatusFeedRules.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Task reminders pushed by the backend, kept for the app's status poll until
// they are 600 s old on the server's clock. Only well-formed, fresh reminders
// not yet seen in this account epoch are kept, and only the current epoch's
// are served. Memory only; used on the engine queue.
class ReminderBuffer {
public:
  using ConnectionAnchor = qm::ConnectionAnchor;

  enum class Kind { fire, overdue };
  enum class IngestResult { stored, missingEventId, duplicate, malformed, unsupportedKind, stale };

  struct Entry {
    std::int64_t eventId = 0;
    std::string taskId;
    Kind kind = Kind::fire;
    std::string title;
    std::string notificationTitle;
    std::string body;
    std::int64_t accountEpoch = 0;
    double ageAtReceipt = 0;
    double receivedAtMono = 0;

    // The entry's item in the status reply.
    json::Json statusFields() const;
  };
  struct RecentKey {
    std::int64_t accountEpoch = 0;
    std::int64_t eventId = 0;
    bool operator==(const RecentKey &) const = default;
  };

  static constexpr std::size_t maxEntries = 20;
  static constexpr std::size_t maxRecentIds = 200;
  static constexpr double lifetimeSeconds = 600;

  IngestResult ingest(std::optional<std::int64_t> eventId, std::string_view payload,
                      std::int64_t accountEpoch, const std::optional<ConnectionAnchor> &anchor,
                      double monoNow, double wallNow);
  std::vector<Entry> served(std::int64_t accountEpoch, double monoNow) const;

  const std::vector<Entry> &entries() const { return entries_; }
  const std::deque<RecentKey> &recentIds() const { return recentIds_.keys(); }

private:
  static bool isLive(const Entry &entry, std::int64_t accountEpoch, double monoNow);

  std::vector<Entry> entries_;
  StatusFeedRules::RecentKeys<RecentKey> recentIds_{maxRecentIds};
};

const char *rawValue(ReminderBuffer::Kind kind);

} // namespace qm
