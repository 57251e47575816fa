#include "daemon/control/AppRejectionBuffer.h"

#include "daemon/control/StatusFeedRules.h"

#include <algorithm>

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
  if (*refusal->refused == "calendar_block") {
    return fromBlockReason(blockReason).value_or(AppRejectionReason::situation);
  }
  return AppRejectionReason::authorizationUnconfirmed;
}

void AppRejectionBuffer::prune(std::int64_t accountEpoch, double monoNow) {
  std::erase_if(entries_, [&](const Entry &entry) {
    return entry.accountEpoch != accountEpoch || monoNow - entry.occurredAtMono >= servedForSeconds;
  });
  std::erase_if(episodes_, [&](const auto &item) {
    return item.first.accountEpoch != accountEpoch ||
           monoNow - item.second.lastKillAtMono >= episodeSpanSeconds;
  });
}

void AppRejectionBuffer::record(const std::string &app, AppRejectionReason reason,
                                AppRejectionKind kind, std::int64_t accountEpoch, double monoNow) {
  prune(accountEpoch, monoNow);
  const EpisodeKey key{accountEpoch, app, kind};
  if (auto found = episodes_.find(key);
      found != episodes_.end() && monoNow - found->second.lastKillAtMono < episodeGapSeconds &&
      monoNow - found->second.startedAtMono < episodeSpanSeconds) {
    found->second.lastKillAtMono = monoNow;
    return;
  }
  episodes_[key] = Episode{reason, monoNow, monoNow};
  if (episodes_.size() > maxEpisodes) {
    auto oldest =
        std::min_element(episodes_.begin(), episodes_.end(), [](const auto &a, const auto &b) {
          return a.second.lastKillAtMono < b.second.lastKillAtMono;
        });
    episodes_.erase(oldest);
  }
  entries_.push_back(
      Entry{StatusFeedRules::lowercaseUuid(), app, reason, kind, accountEpoch, monoNow});
  if (entries_.size() > maxEntries) {
    entries_.erase(entries_.begin(), entries_.end() - maxEntries);
  }
}

std::vector<AppRejectionBuffer::Entry> AppRejectionBuffer::served(std::int64_t accountEpoch,
                                                                  double monoNow) const {
  std::vector<Entry> out;
  for (const auto &entry : entries_) {
    if (entry.accountEpoch == accountEpoch && monoNow - entry.occurredAtMono < servedForSeconds) {
      out.push_back(entry);
    }
  }
  return out;
}

} // namespace qm
