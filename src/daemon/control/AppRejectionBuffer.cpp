/*
 * Keeps recent app rejections per account, folding quick repeats into one entry. record() prunes,
 * looks for a running episode of the same epoch, owner, app and kind, and adds an entry only when
 * none is running. Entries and the slots in entryShares_ are kept in step: an entry pruned for its
 * age or epoch frees its slot, and a reclaimed slot loses its old entry. Reads go through
 * served(), and toldTo() narrows such a list to one owner.
 */
#include "daemon/control/AppRejectionBuffer.h"

#include "daemon/control/StatusFeedRules.h"

#include <algorithm>
#include <iterator>

namespace qm {

const char *rawValue(AppRejectionReason reason) {
  switch (reason) {
  case AppRejectionReason::alwaysBlocked:
    return "always_blocked";
  case AppRejectionReason::situation:
    return "situation";
  case AppRejectionReason::coinsDepleted:
    return "coins_depleted";
  case AppRejectionReason::dailyCap:
    return "daily_cap";
  case AppRejectionReason::activeTask:
    return "active_task";
  case AppRejectionReason::authorizationUnconfirmed:
    return "authorization_unconfirmed";
  case AppRejectionReason::unspecified:
    break;
  }
  return "unspecified";
}

const char *rawValue(AppRejectionKind kind) {
  return kind == AppRejectionKind::rejectedOpen ? "rejected_open" : "session_ended";
}

// Null for text it does not know, which leaves the fallback to the caller.
std::optional<AppRejectionReason>
AppRejectionReasons::fromBlockReason(const std::optional<std::string> &blockReason) {
  if (!blockReason) {
    return std::nullopt;
  }
  if (*blockReason == "coins_depleted") {
    return AppRejectionReason::coinsDepleted;
  }
  if (*blockReason == "daily_cap") {
    return AppRejectionReason::dailyCap;
  }
  if (*blockReason == "active_task_block") {
    return AppRejectionReason::activeTask;
  }
  if (*blockReason == "calendar_block") {
    return AppRejectionReason::situation;
  }
  return std::nullopt;
}

AppRejectionReason
AppRejectionReasons::openFailure(const std::optional<AutoTrackOpenRefusal> &refusal,
                                 const std::optional<std::string> &blockReason) {
  if (!refusal) {
    return AppRejectionReason::authorizationUnconfirmed;
  }
  // Tested before the refusal text, so a reached cap wins even when the text says lp_depleted.
  if (refusal->dailyCapReached) {
    return AppRejectionReason::dailyCap;
  }
  if (!refusal->refused) {
    return AppRejectionReason::authorizationUnconfirmed;
  }
  if (*refusal->refused == "lp_depleted") {
    return AppRejectionReason::coinsDepleted;
  }
  if (*refusal->refused == "situation_block") {
    return AppRejectionReason::situation;
  }
  // The block reason can narrow this down: daily_cap gives dailyCap, while a missing or unknown
  // one gives situation.
  if (*refusal->refused == "calendar_block") {
    return fromBlockReason(blockReason).value_or(AppRejectionReason::situation);
  }
  return AppRejectionReason::authorizationUnconfirmed;
}

void AppRejectionBuffer::prune(std::int64_t accountEpoch, double monoNow) {
  std::erase_if(entries_, [&](const Entry &entry) {
    const bool gone =
        entry.accountEpoch != accountEpoch || monoNow - entry.occurredAtMono >= servedForSeconds;
    if (gone) {
      // Freed in the same pass, or the owner's share would stay taken by an entry that is gone.
      entryShares_.release(entry.slot);
    }
    return gone;
  });
  episodes_.eraseIf([&](const EpisodeKey &key, const Episode &episode) {
    return key.accountEpoch != accountEpoch ||
           monoNow - episode.lastKillAtMono >= episodeSpanSeconds;
  });
}

void AppRejectionBuffer::dropEntryAt(AccountShares::Slot slot) {
  std::erase_if(entries_, [&](const Entry &entry) { return entry.slot == slot; });
}

void AppRejectionBuffer::record(const std::string &app, std::uint32_t owner,
                                AppRejectionReason reason, AppRejectionKind kind,
                                std::int64_t accountEpoch, double monoNow) {
  prune(accountEpoch, monoNow);
  const EpisodeKey key{accountEpoch, owner, app, kind};
  if (Episode *found = episodes_.find(key)) {
    // Both limits must hold. Each repeat moves lastKillAtMono on, so the gap alone could keep one
    // episode open without end; the span from startedAtMono closes it, and the next kill starts a
    // new episode. A repeat keeps the first reason and adds no entry.
    if (monoNow - found->lastKillAtMono < episodeGapSeconds &&
        monoNow - found->startedAtMono < episodeSpanSeconds) {
      found->lastKillAtMono = monoNow;
      return;
    }
    *found = Episode{reason, monoNow, monoNow};
  } else {
    episodes_.takeReplacingOwnOldest(owner, key, Episode{reason, monoNow, monoNow});
  }
  // An account's newest kills matter most to it: at its share it gives up
  // its own oldest entry.
  const auto taken = entryShares_.takeReplacingOwnOldest(owner);
  if (!taken) {
    return;
  }
  if (taken->reclaimed) {
    // Done before the push below, since entries are matched by slot and the new one may get the
    // same slot.
    dropEntryAt(*taken->reclaimed);
  }
  entries_.push_back(Entry{StatusFeedRules::lowercaseUuid(), app, reason, kind, accountEpoch,
                           monoNow, owner, taken->slot});
}

std::vector<AppRejectionBuffer::Entry> AppRejectionBuffer::served(std::int64_t accountEpoch,
                                                                  double monoNow) const {
  std::vector<Entry> out;
  for (const auto &entry : entries_) {
    // Being const, this cannot prune, so it applies the same age and epoch test itself: an entry
    // exactly servedForSeconds old is left out.
    if (entry.accountEpoch == accountEpoch && monoNow - entry.occurredAtMono < servedForSeconds) {
      out.push_back(entry);
    }
  }
  return out;
}

std::vector<AppRejectionBuffer::Entry> AppRejectionBuffer::toldTo(const std::vector<Entry> &entries,
                                                                  std::uint32_t owner) {
  std::vector<Entry> out;
  std::copy_if(entries.begin(), entries.end(), std::back_inserter(out),
               [&](const Entry &entry) { return entry.owner == owner; });
  return out;
}

} // namespace qm
