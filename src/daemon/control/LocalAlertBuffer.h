#pragma once

#include "base/json/Json.h"
#include "daemon/control/ReminderBuffer.h"
#include "daemon/control/StatusFeedRules.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Notifications the backend asks the Mac to show, kept for the app's status
// poll until their own "not_after" or 600 s after their emission, whichever
// comes first, on the server's clock. Memory only; engine queue.
class LocalAlertBuffer {
public:
  enum class IngestResult { stored, duplicate, malformed, stale, expired };
  using OpenTarget = std::map<std::string, std::string>;

  struct Entry {
    std::int64_t alertId = 0;
    std::string kind;
    std::string notificationTitle;
    std::string body;
    std::string soundPrefix;
    std::optional<OpenTarget> open;
    std::int64_t accountEpoch = 0;
    double ageAtReceipt = 0;
    double remainingAtReceipt = 0;
    double receivedAtMono = 0;
  };
  // An entry as served, with the seconds it stays valid.
  struct Served {
    Entry entry;
    double expiresIn = 0;

    json::Json statusFields() const;
  };
  struct RecentKey {
    std::int64_t accountEpoch = 0;
    std::int64_t alertId = 0;
    bool operator==(const RecentKey &) const = default;
  };

  static constexpr std::size_t maxEntries = 20;
  static constexpr std::size_t maxRecentIds = 200;
  static constexpr double lifetimeSeconds = 600;
  static constexpr std::size_t maxOpenMembers = 8;
  static constexpr std::size_t maxOpenValueBytes = 128;

  IngestResult ingest(std::string_view payload, std::int64_t accountEpoch,
                      const std::optional<ReminderBuffer::ConnectionAnchor> &anchor, double monoNow,
                      double wallNow);
  std::vector<Served> served(std::int64_t accountEpoch, double monoNow) const;

  // The "open" target: 1 to 8 members of lower-case identifier names and
  // string values of 1 to 128 bytes; nullopt when absent or when any member
  // fails (no member survives alone).
  static std::optional<OpenTarget> openTarget(const json::Json *value);

  const std::vector<Entry> &entries() const { return entries_; }
  const std::deque<RecentKey> &recentIds() const { return recentIds_.keys(); }

private:
  // A whole JSON number of at least 1 (3.0 counts, 2.5 and true do not).
  static std::optional<std::int64_t> integer(const json::Json *value);
  static double remainingLifetime(const Entry &entry, double monoNow);

  std::vector<Entry> entries_;
  StatusFeedRules::RecentKeys<RecentKey> recentIds_{maxRecentIds};
};

} // namespace qm
