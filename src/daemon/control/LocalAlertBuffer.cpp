#include "daemon/control/LocalAlertBuffer.h"

#include <algorithm>

namespace qm {

namespace Rules = StatusFeedRules;

namespace {

const json::Json *member(const json::Json &object, const char *key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> identifierMember(const json::Json &object, const char *key,
                                            char joiner) {
  const json::Json *value = member(object, key);
  if (value == nullptr || !value->is_string() ||
      !Rules::isLowerIdentifier(value->get_ref<const std::string &>(), joiner)) {
    return std::nullopt;
  }
  return value->get<std::string>();
}

} // namespace

json::Json LocalAlertBuffer::Served::statusFields() const {
  json::Json fields{{"alert_id", entry.alertId},
                    {"kind", entry.kind},
                    {"notification_title", entry.notificationTitle},
                    {"body", entry.body},
                    {"sound_prefix", entry.soundPrefix},
                    {"expires_in_seconds", expiresIn}};
  if (entry.open) {
    fields["open"] = *entry.open;
  }
  return fields;
}

std::optional<std::int64_t> LocalAlertBuffer::integer(const json::Json *value) {
  if (value == nullptr || value->is_boolean() || !value->is_number()) {
    return std::nullopt;
  }
  // Range-checked: a number beyond 64 bits is no id, never a conversion.
  const auto number = json::asInt64(*value);
  if (!number || *number < 1) {
    return std::nullopt;
  }
  return number;
}

std::optional<LocalAlertBuffer::OpenTarget> LocalAlertBuffer::openTarget(const json::Json *value) {
  if (value == nullptr || !value->is_object() || value->empty() || value->size() > maxOpenMembers) {
    return std::nullopt;
  }
  OpenTarget target;
  for (const auto &[name, text] : value->items()) {
    if (!Rules::isLowerIdentifier(name, '_') || !text.is_string()) {
      return std::nullopt;
    }
    const auto &bytes = text.get_ref<const std::string &>();
    if (bytes.empty() || bytes.size() > maxOpenValueBytes) {
      return std::nullopt;
    }
    target.emplace(name, bytes);
  }
  return target;
}

double LocalAlertBuffer::remainingLifetime(const Entry &entry, double monoNow) {
  const double elapsed = std::max(0.0, monoNow - entry.receivedAtMono);
  return std::min(lifetimeSeconds - (entry.ageAtReceipt + elapsed),
                  entry.remainingAtReceipt - elapsed);
}

LocalAlertBuffer::IngestResult
LocalAlertBuffer::ingest(std::string_view payload, std::int64_t accountEpoch,
                         const std::optional<ReminderBuffer::ConnectionAnchor> &anchor,
                         double monoNow, double wallNow) {
  std::erase_if(entries_, [&](const Entry &entry) {
    return entry.accountEpoch != accountEpoch || remainingLifetime(entry, monoNow) <= 0;
  });
  const auto object = Rules::payloadObject(payload);
  if (!object) {
    return IngestResult::malformed;
  }
  const auto alertId = integer(member(*object, "alert_id"));
  if (!alertId) {
    return IngestResult::malformed;
  }
  const RecentKey key{accountEpoch, *alertId};
  if (recentIds_.contains(key)) {
    return IngestResult::duplicate;
  }
  recentIds_.record(key);

  auto kind = identifierMember(*object, "kind", '_');
  auto notificationTitle = Rules::nonEmptyString(*object, "notification_title");
  auto body = Rules::nonEmptyString(*object, "body");
  auto soundPrefix = identifierMember(*object, "sound_prefix", '-');
  const auto notAfter = Rules::timestamp(*object, "not_after");
  const auto emitted = Rules::timestamp(*object, "emitted_at");
  if (!kind || !notificationTitle || !body || !soundPrefix || !notAfter || !emitted) {
    return IngestResult::malformed;
  }
  const double serverNow = Rules::serverTimeEstimate(anchor, monoNow, wallNow);
  const double age = Rules::ageAt(*emitted, serverNow);
  if (age >= lifetimeSeconds) {
    return IngestResult::stale;
  }
  const double remaining = *notAfter - serverNow;
  if (remaining <= 0) {
    return IngestResult::expired;
  }
  entries_.push_back(Entry{*alertId, std::move(*kind), std::move(*notificationTitle),
                           std::move(*body), std::move(*soundPrefix),
                           openTarget(member(*object, "open")), accountEpoch, age, remaining,
                           monoNow});
  Rules::keepNewest(entries_, maxEntries);
  return IngestResult::stored;
}

std::vector<LocalAlertBuffer::Served> LocalAlertBuffer::served(std::int64_t accountEpoch,
                                                               double monoNow) const {
  std::vector<Served> out;
  for (const Entry &entry : entries_) {
    const double remaining = remainingLifetime(entry, monoNow);
    if (entry.accountEpoch == accountEpoch && remaining > 0) {
      out.push_back(Served{entry, remaining});
    }
  }
  return out;
}

} // namespace qm
