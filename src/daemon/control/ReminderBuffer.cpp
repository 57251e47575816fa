/*
 * Keeps pushed reminders in a short list and hands the live ones to status polls. ingest drops
 * dead entries, checks the event id against the remembered keys, reads the payload, works out the
 * age on the server's clock and stores what passes. served applies the same isLive rule but
 * changes nothing, so an expired entry can still be held while it is no longer shown. Both clocks
 * come in as arguments; no time is read here.
 */
#include "daemon/control/ReminderBuffer.h"

#include <algorithm>

namespace qm {

namespace Rules = StatusFeedRules;

const char *rawValue(ReminderBuffer::Kind kind) {
  return kind == ReminderBuffer::Kind::fire ? "fire" : "overdue";
}

json::Json ReminderBuffer::Entry::statusFields() const {
  return json::Json{{"event_id", eventId},
                    {"task_id", taskId},
                    {"kind", rawValue(kind)},
                    {"title", title},
                    {"notification_title", notificationTitle},
                    {"body", body}};
}

bool ReminderBuffer::isLive(const Entry &entry, std::int64_t accountEpoch, double monoNow) {
  // The age on arrival plus the monotonic time since, so a later change of the wall clock cannot
  // move it. An entry 60 s old when received at 100 dies at 640: 60 + 540 = 600, and the limit
  // itself is already too old.
  const double age = entry.ageAtReceipt + std::max(0.0, monoNow - entry.receivedAtMono);
  return entry.accountEpoch == accountEpoch && age < lifetimeSeconds;
}

ReminderBuffer::IngestResult ReminderBuffer::ingest(std::optional<std::int64_t> eventId,
                                                    std::string_view payload,
                                                    std::int64_t accountEpoch,
                                                    const std::optional<ConnectionAnchor> &anchor,
                                                    double monoNow, double wallNow) {
  // Runs ahead of every check, so even an event that is then refused clears out expired entries
  // and those of other epochs.
  std::erase_if(entries_,
                [&](const Entry &entry) { return !isLive(entry, accountEpoch, monoNow); });
  if (!eventId) {
    return IngestResult::missingEventId;
  }
  const RecentKey key{accountEpoch, *eventId};
  if (recentIds_.contains(key)) {
    return IngestResult::duplicate;
  }
  // Recorded before the payload is looked at: a re-delivery of a rejected
  // event stays rejected.
  recentIds_.record(key);

  const auto object = Rules::payloadObject(payload);
  if (!object) {
    return IngestResult::malformed;
  }
  const auto taskId = Rules::nonEmptyString(*object, "task_id");
  const auto kind = object->find("kind");
  const auto title = Rules::nonEmptyString(*object, "title");
  const auto notificationTitle = Rules::nonEmptyString(*object, "notification_title");
  const auto body = Rules::nonEmptyString(*object, "body");
  const auto emitted = Rules::timestamp(*object, "emitted_at");
  if (!taskId || kind == object->end() || !kind->is_string() || !title || !notificationTitle ||
      !body || !emitted) {
    return IngestResult::malformed;
  }
  const std::string kindText = kind->get<std::string>();
  if (kindText != "fire" && kindText != "overdue") {
    return IngestResult::unsupportedKind;
  }
  const double age = Rules::ageAt(*emitted, Rules::serverTimeEstimate(anchor, monoNow, wallNow));
  // The same bound as in isLive, so an entry is still live at the moment it is stored.
  if (age >= lifetimeSeconds) {
    return IngestResult::stale;
  }
  entries_.push_back(Entry{*eventId, *taskId, kindText == "fire" ? Kind::fire : Kind::overdue,
                           *title, *notificationTitle, *body, accountEpoch, age, monoNow});
  Rules::keepNewest(entries_, maxEntries);
  return IngestResult::stored;
}

std::vector<ReminderBuffer::Entry> ReminderBuffer::served(std::int64_t accountEpoch,
                                                          double monoNow) const {
  return Rules::itemsWhere(
      entries_, [&](const Entry &entry) { return isLive(entry, accountEpoch, monoNow); });
}

} // namespace qm
