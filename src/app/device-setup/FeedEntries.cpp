/*
 * Turns JSON entries of the daemon's feeds into typed records, one entry at a time. Each decoder
 * first refuses an entry that is not an object, then reads its members through small helpers that
 * answer none for a missing member or one of the wrong type. The record is built in one step after
 * the checks, so a partly filled one is never returned. Members that are not essential, such as an
 * alert's map or a rejection's reason, fall back to none or a default instead of costing the
 * entry.
 */
#include "app/device-setup/FeedEntries.h"

#include "app/device-setup/LossyList.h"

#include <cmath>
#include <limits>

namespace qm {

namespace {

// A required text member: none when missing or not text.
std::optional<std::string> text(const json::Json &entry, std::string_view key) {
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

// Booleans are turned away before the conversion, so `true` is never taken for a number such as 1.
std::optional<std::int64_t> whole(const json::Json &entry, std::string_view key) {
  const auto it = entry.find(key);
  if (it == entry.end() || it->is_boolean()) {
    return std::nullopt;
  }
  return json::asInt64(*it);
}

// All or nothing: one value that is not text discards the whole map, so {"a": "x", "b": 2} gives
// none and not {"a": "x"}. An empty object is still a map, an empty one, and differs from none.
std::optional<std::map<std::string, std::string>> textMap(const json::Json &entry,
                                                          std::string_view key) {
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_object()) {
    return std::nullopt;
  }
  std::map<std::string, std::string> map;
  for (const auto &[name, value] : it->items()) {
    if (!value.is_string()) {
      return std::nullopt;
    }
    map.emplace(name, value.get<std::string>());
  }
  return map;
}

} // namespace

std::optional<PendingReminder> PendingReminder::decode(const json::Json &entry) {
  if (!entry.is_object()) {
    return std::nullopt;
  }
  const auto eventId = whole(entry, "event_id");
  const auto taskId = text(entry, "task_id");
  const auto kind = text(entry, "kind");
  const auto title = text(entry, "title");
  const auto notificationTitle = text(entry, "notification_title");
  const auto body = text(entry, "body");
  // The task id and title must be present but may be empty; the notice's own title and body may
  // not. The dereferences further along the condition rely on the `!kind` and similar tests
  // standing first.
  if (!eventId || !taskId || !kind || !title || !notificationTitle || !body ||
      (*kind != "fire" && *kind != "overdue") || notificationTitle->empty() || body->empty()) {
    return std::nullopt;
  }
  // The check above let through just two kinds, so whatever is not "fire" is "overdue" here. A new
  // kind has to be added in both places, or it would be read as overdue.
  return PendingReminder{
      *eventId,           *taskId, *kind == "fire" ? Kind::fire : Kind::overdue, *title,
      *notificationTitle, *body};
}

std::optional<PendingLocalAlert> PendingLocalAlert::decode(const json::Json &entry) {
  if (!entry.is_object()) {
    return std::nullopt;
  }
  const auto alertId = whole(entry, "alert_id");
  const auto kind = text(entry, "kind");
  const auto notificationTitle = text(entry, "notification_title");
  const auto body = text(entry, "body");
  const auto soundPrefix = text(entry, "sound_prefix");
  const json::Json *expires = json::optionalMember(entry, "expires_in_seconds");
  // NaN when missing or not a number: it fails the "above 0" test below.
  const double lifetime = expires != nullptr && expires->is_number()
                              ? expires->get<double>()
                              : std::numeric_limits<double>::quiet_NaN();
  // The test is written as `!(lifetime > 0)` because every ordered comparison with NaN is false:
  // `lifetime <= 0` would let a missing lifetime pass.
  if (!alertId || !kind || !notificationTitle || !body || !soundPrefix || kind->empty() ||
      notificationTitle->empty() || body->empty() || !(lifetime > 0)) {
    return std::nullopt;
  }
  // An unreadable "open" member becomes none and the alert is kept, unlike the members checked
  // above.
  return PendingLocalAlert{*alertId,     *kind,    *notificationTitle,    *body,
                           *soundPrefix, lifetime, textMap(entry, "open")};
}

AppRejectionReason appRejectionReason(const std::string &raw) {
  // Built once, on the first call, and only read afterwards.
  static const std::map<std::string, AppRejectionReason> reasons = {
      {"always_blocked", AppRejectionReason::alwaysBlocked},
      {"situation", AppRejectionReason::situation},
      {"coins_depleted", AppRejectionReason::coinsDepleted},
      {"daily_cap", AppRejectionReason::dailyCap},
      {"active_task", AppRejectionReason::activeTask},
      {"authorization_unconfirmed", AppRejectionReason::authorizationUnconfirmed},
      {"unspecified", AppRejectionReason::unspecified},
  };
  const auto it = reasons.find(raw);
  return it == reasons.end() ? AppRejectionReason::unspecified : it->second;
}

// An unknown reason is kept as `unspecified`, but an unknown kind drops the entry, because there
// is no neutral kind to fall back to.
std::optional<PendingAppRejection> PendingAppRejection::decode(const json::Json &entry) {
  if (!entry.is_object()) {
    return std::nullopt;
  }
  const auto eventId = text(entry, "event_id");
  const auto app = text(entry, "app");
  const auto reason = text(entry, "reason");
  const auto kind = text(entry, "kind");
  if (!eventId || !app || !reason || !kind ||
      (*kind != "rejected_open" && *kind != "session_ended")) {
    return std::nullopt;
  }
  return PendingAppRejection{*eventId, *app, appRejectionReason(*reason),
                             *kind == "rejected_open" ? Kind::rejectedOpen : Kind::sessionEnded};
}

std::optional<PendingTaskResume> PendingTaskResume::decode(const json::Json &entry) {
  if (!entry.is_object()) {
    return std::nullopt;
  }
  const auto eventId = text(entry, "event_id");
  const auto taskId = text(entry, "task_id");
  const auto taskTitle = text(entry, "task_title");
  const auto closing = entry.find("closing_session_id");
  // Three cases: missing or null means no session is closing, text is the session's id, and any
  // other type makes the entire entry unreadable. A closing session of 17 therefore drops the
  // entry and is not mistaken for "none".
  const bool closingReadable = closing == entry.end() || closing->is_null() || closing->is_string();
  if (!eventId || !taskId || !taskTitle || !closingReadable) {
    return std::nullopt;
  }
  return PendingTaskResume{*eventId, *taskId, *taskTitle, text(entry, "closing_session_id")};
}

std::optional<PendingDepletion> PendingDepletion::decode(const json::Json &entry) {
  if (!entry.is_object()) {
    return std::nullopt;
  }
  const auto eventId = text(entry, "event_id");
  if (!eventId) {
    return std::nullopt;
  }
  // An element that is not an object yields neither member, so it is dropped like one with an
  // unknown kind, and the remaining targets keep their order.
  auto targets = lossyList<Target>(entry, "targets", [](const json::Json &element) {
    const auto target = element.is_object() ? text(element, "target") : std::nullopt;
    const auto kind = element.is_object() ? text(element, "kind") : std::nullopt;
    if (!target || !kind || (*kind != "app" && *kind != "website")) {
      return std::optional<Target>();
    }
    return std::optional(
        Target{*target, *kind == "app" ? Target::Kind::app : Target::Kind::website});
  });
  if (targets.empty()) {
    return std::nullopt; // no readable target: nothing to tell the user
  }
  // The ids are optional: a missing list leaves the set empty and the entry stands. Going through
  // a set also merges duplicates, so ["a", 3, "a"] ends as the single id "a".
  const auto ids = lossyList<std::string>(entry, "closing_session_ids", [](const json::Json &id) {
    return id.is_string() ? std::optional(id.get<std::string>()) : std::nullopt;
  });
  return PendingDepletion{*eventId, std::move(targets), {ids.begin(), ids.end()}};
}

} // namespace qm
