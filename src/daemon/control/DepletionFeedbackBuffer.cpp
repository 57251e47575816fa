/*
 * Gathers depleted targets into one notice per episode and decides when that notice is ready to be
 * served. Recording opens an episode or extends the open one, and ending it lets the next record
 * start another. A notice is served once settled and until it ages out; while it still collects,
 * it can hold back a resume. Times are monotonic seconds from the caller, and a notice counts only
 * for its own account epoch.
 */
#include "daemon/control/DepletionFeedbackBuffer.h"

#include "daemon/control/StatusFeedRules.h"

#include <algorithm>

namespace qm {

const char *rawValue(DepletionTargetKind kind) {
  return kind == DepletionTargetKind::app ? "app" : "website";
}

// Settled by an earlier latch, by total age, or by quiet since the last new target.
bool DepletionFeedbackBuffer::Entry::isSettled(double monoNow) const {
  return settledOnce || monoNow - startedAtMono >= collectAtMostSeconds ||
         monoNow - lastTargetAtMono >= settleAfterQuietSeconds;
}

json::Json DepletionFeedbackBuffer::Entry::statusFields() const {
  json::Json items = json::Json::array();
  for (const Target &item : targets) {
    items.push_back({{"target", item.target}, {"kind", rawValue(item.kind)}});
  }
  return json::Json{
      {"event_id", eventId}, {"targets", items}, {"closing_session_ids", closingSessionIds}};
}

std::string DepletionFeedbackBuffer::makeDefaultEventId() {
  return StatusFeedRules::lowercaseUuid();
}

DepletionFeedbackBuffer::RecordResult DepletionFeedbackBuffer::record(
    const std::string &target, DepletionTargetKind kind, std::int64_t accountEpoch, double monoNow,
    const std::optional<std::string> &sessionId, const EventIdMaker &makeEventId) {
  std::erase_if(entries_, [&](const Entry &entry) {
    return entry.accountEpoch != accountEpoch || monoNow - entry.startedAtMono >= servedForSeconds;
  });
  // An episode left open under another account must not block the first notice of this one.
  if (episode_ && episode_->accountEpoch != accountEpoch) {
    episode_.reset();
  }
  const Target item{target, kind};
  if (episode_ && !episode_->ended) {
    // The open episode's notice takes the target, or nothing does: a second
    // notice never starts while it lasts, even once its notice has aged out.
    const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry &entry) {
      return entry.eventId == episode_->eventId;
    });
    if (found == entries_.end()) {
      return RecordResult::ignored;
    }
    Entry &entry = *found;
    // Latched before the new target moves lastTargetAtMono. Otherwise a late target would restart
    // the quiet period and a notice already served could disappear again.
    if (entry.isSettled(monoNow)) {
      entry.settledOnce = true;
    }
    // Done before the target is judged, so a repeated target can still add its session even though
    // the result is ignored.
    if (sessionId && entry.closingSessionIds.size() < maxClosingSessionIds &&
        std::find(entry.closingSessionIds.begin(), entry.closingSessionIds.end(), *sessionId) ==
            entry.closingSessionIds.end()) {
      entry.closingSessionIds.push_back(*sessionId);
    }
    if (std::find(entry.targets.begin(), entry.targets.end(), item) != entry.targets.end() ||
        entry.targets.size() >= maxTargets) {
      return RecordResult::ignored;
    }
    entry.targets.push_back(item);
    entry.lastTargetAtMono = monoNow;
    return RecordResult::extended;
  }

  std::string eventId = makeEventId();
  episode_ = Episode{eventId, accountEpoch, false};
  Entry entry{std::move(eventId), {item}, accountEpoch, monoNow, monoNow, {}, false};
  if (sessionId) {
    entry.closingSessionIds.push_back(*sessionId);
  }
  entries_.push_back(std::move(entry));
  StatusFeedRules::keepNewest(entries_, maxEntries);
  return RecordResult::started;
}

// The episode is marked, not its notice, which goes on settling and being served.
void DepletionFeedbackBuffer::endEpisode() {
  if (episode_) {
    episode_->ended = true;
  }
}

std::vector<DepletionFeedbackBuffer::Entry>
DepletionFeedbackBuffer::served(std::int64_t accountEpoch, double monoNow) const {
  std::vector<Entry> out;
  std::copy_if(entries_.begin(), entries_.end(), std::back_inserter(out), [&](const Entry &entry) {
    // The age is tested again because this method is const and old entries are erased only in
    // record.
    return entry.accountEpoch == accountEpoch && monoNow - entry.startedAtMono < servedForSeconds &&
           entry.isSettled(monoNow);
  });
  return out;
}

bool DepletionFeedbackBuffer::holdsResume(double receivedAtMono, std::int64_t accountEpoch,
                                          double monoNow) const {
  if (monoNow - receivedAtMono >= resumeHoldSeconds) {
    return false;
  }
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry &entry) {
    // A notice begun after the resume arrived does not hold it.
    return entry.accountEpoch == accountEpoch && entry.startedAtMono <= receivedAtMono &&
           monoNow - entry.startedAtMono < servedForSeconds && !entry.isSettled(monoNow);
  });
}

} // namespace qm
