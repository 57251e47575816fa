/*
 * Turns pushed JSON payloads into a short list of entries for the status poll. Ingesting prunes
 * the list, checks the event id against the recent keys, validates the rest and stores it. Serving
 * only filters by the same liveness test, so an expired entry stays in memory until the next
 * ingest. The caller passes in the clock readings and the account epoch.
 */
#include "daemon/control/TaskResumeBuffer.h"

#include <algorithm>

namespace qm {

namespace Rules = StatusFeedRules;

namespace {

// A string as it is, a whole number as its decimal text.
std::optional<std::string> idText(const json::Json &object, const char *key) {
  const auto found = object.find(key);
  if (found == object.end()) {
    return std::nullopt;
  }
  if (found->is_string()) {
    return found->get<std::string>();
  }
  return Rules::wholeNumberText(*found);
}

} // namespace

// A missing closing session id is written as null, so the object has the same four keys either
// way.
json::Json TaskResumeBuffer::Entry::statusFields() const {
  return json::Json{{"event_id", eventId},
                    {"task_id", taskId},
                    {"task_title", taskTitle},
                    {"closing_session_id",
                     closingSessionId ? json::Json(*closingSessionId) : json::Json(nullptr)}};
}

// While the hold credit runs, the max keeps the age at its value on receipt. Received at 100 with
// age 0 and credit 5, an entry has age 115 at 220 and ends at 225.
bool TaskResumeBuffer::isLive(const Entry &entry, std::int64_t accountEpoch, double monoNow) {
  const double age =
      entry.ageAtReceipt + std::max(0.0, monoNow - entry.receivedAtMono - entry.holdCreditSeconds);
  return entry.accountEpoch == accountEpoch && age < lifetimeSeconds;
}

TaskResumeBuffer::IngestResult
TaskResumeBuffer::ingest(std::string_view payload, std::int64_t accountEpoch,
                         const std::optional<ReminderBuffer::ConnectionAnchor> &anchor,
                         double monoNow, double wallNow, double holdCredit) {
  // Runs before parsing, so even a malformed payload drops entries of other account epochs.
  std::erase_if(entries_,
                [&](const Entry &entry) { return !isLive(entry, accountEpoch, monoNow); });
  const auto object = Rules::payloadObject(payload);
  if (!object) {
    return IngestResult::malformed;
  }
  // Only a string is an event id; without one no key is recorded.
  const auto eventId = Rules::nonEmptyString(*object, "event_id");
  if (!eventId) {
    return IngestResult::malformed;
  }
  RecentKey key{accountEpoch, *eventId};
  if (recentIds_.contains(key)) {
    return IngestResult::duplicate;
  }
  // Recorded before the other fields are checked, so resending an event id that proved malformed
  // or stale gives duplicate.
  recentIds_.record(std::move(key));

  const auto taskId = idText(*object, "task_id");
  const auto taskTitle = Rules::nonEmptyString(*object, "task_title");
  const auto emitted = Rules::timestamp(*object, "emitted_at");
  if (!taskId || taskId->empty() || !taskTitle || !emitted) {
    return IngestResult::malformed;
  }
  const double age = Rules::ageAt(*emitted, Rules::serverTimeEstimate(anchor, monoNow, wallNow));
  // The credit does not count here: a resume 120 s old is stale even with credit 5.
  if (age >= lifetimeSeconds) {
    return IngestResult::stale;
  }
  // An unusable closing session id costs only itself.
  auto closingSessionId = idText(*object, "closing_session_id");
  if (closingSessionId && closingSessionId->empty()) {
    closingSessionId.reset();
  }
  entries_.push_back(Entry{*eventId, *taskId, *taskTitle, std::move(closingSessionId), accountEpoch,
                           age, monoNow, holdCredit});
  Rules::keepNewest(entries_, maxEntries);
  return IngestResult::stored;
}

std::vector<TaskResumeBuffer::Entry> TaskResumeBuffer::served(std::int64_t accountEpoch,
                                                              double monoNow) const {
  return Rules::itemsWhere(
      entries_, [&](const Entry &entry) { return isLive(entry, accountEpoch, monoNow); });
}

} // namespace qm
