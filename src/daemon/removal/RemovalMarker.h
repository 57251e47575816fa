#pragma once

#include "base/json/Json.h"
#include "daemon/core/DaemonMode.h"
#include "daemon/removal/DaemonStrings.h"
#include "daemon/removal/RemovalNotifier.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

// The removal marker as the raw JSON object, so a rewrite keeps every key it
// does not know. Setters are first-write-wins: a step re-entered after a
// crash never moves an earlier time.
struct RemovalMarkerDoc {
  json::Json object = json::Json::object();

  static constexpr int kVersion = 5;

  // "v" 5, the mode's flavour, phase "committed", commit kind "applied", the
  // ids sorted, the commit time, and empty "checkpoints" and "acks".
  static RemovalMarkerDoc newDocument(DaemonMode mode, std::vector<std::int64_t> actionIds,
                                      double commitAt);

  std::vector<std::int64_t> actionIds() const;
  bool checkpoint(std::string_view name) const;
  void setCheckpoint(std::string_view name, double at);
  bool blockingOffNotified() const;
  void setBlockingOffNotified(double at);
  std::optional<std::pair<double, std::vector<std::string>>> settlement() const;
  void setSettlementOnce(double commitAt, const std::vector<std::string> &sessionIds);
  std::set<std::int64_t> ackedIds() const;
  // A decimal action id with an optional sign ("+13", "-2"); nothing for
  // any other text.
  static std::optional<std::int64_t> decimalId(std::string_view text);
  void recordAck(std::int64_t actionId, double at);

  // "commitAt" when it is a number.
  std::optional<double> commitAt() const;
  bool phaseRemoving() const;
  // A missing or non-string "commitKind" counts as "applied".
  bool appliedKind() const;
  bool ackAbandoned() const;
  // Nothing more is owed to the backend: not a row commit, given up, or
  // every id acknowledged.
  bool acksDone() const;
  // The start of the current run of unsettled acknowledgements.
  std::optional<double> ackFailingSince() const;
  void setAckFailingSince(double at);
  // Whether the key was there.
  bool clearAckFailingSince();
  void setAckAbandonedAt(double at);

  // Compact JSON with sorted keys.
  std::string serialised() const { return json::compact(object); }
};

// The validated view readers decode from a marker's bytes.
struct RemovalMarker {
  enum class Phase { committed, removing };

  std::string flavour;
  Phase phase = Phase::committed;
  std::optional<RemovalNotifier::Origin> origin;
  bool completionNotified = false;
  std::optional<std::string> lastKnownBundlePath;
  std::optional<DaemonStrings::Locale> noticeLocale;
  std::optional<std::uint32_t> noticeLocaleUid;
  json::Json object;

  static std::string_view rawValue(Phase phase);

  // Nothing unless the bytes are a JSON object with "v" 5, the reader's
  // flavour and a known phase.
  static std::optional<RemovalMarker> decode(std::string_view bytes, std::string_view flavour);

  // The document bytes with one addition; nothing when serialising fails.
  std::optional<std::string> recordingNoticeLocale(DaemonStrings::Locale locale,
                                                   std::uint32_t uid) const;
  std::optional<std::string> recordingCompletion(double at) const;

  // Replaces the marker file with `data` while the caller holds the removal
  // lock: a temporary beside it, flushed, renamed, read back. A marker that
  // is gone is never re-created.
  static bool replaceHoldingLock(std::string_view data, const std::string &path);
};

} // namespace qm
