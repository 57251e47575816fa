/*
 * Decides from one set of inputs which web sessions stay open, which close and which domains to
 * open, and sends or stores nothing itself. evaluate first walks the stored rows, then looks for
 * served domains that have no row. It works on copies, so an adopted token or a close time lasts
 * only if the caller stores the returned sessions. The other functions choose a new row's lease
 * token, collect re-block requests for evaluate or explain why a request has no effect.
 */
#include "daemon/autotrack/WebAutoTrackManager.h"

#include <algorithm>
#include <limits>

namespace qm::WebAutoTrackManager {

namespace {

bool flag(const std::optional<bool> &value) { return value.value_or(false); }

bool isReblockRequestRow(const BlockingStateData::ActiveSession &row) {
  return flag(row.isWeb) && flag(row.reblockRequested);
}

// Steps the lease check for an open row: adopts the applied token, records an
// equal-token omission, or reports the lease as lost.
bool leaseLost(WebAutoTrackSessionState &row, const Inputs &in,
               std::vector<std::string> &equalTokenOmissions) {
  // Without a fresh lease and its token, a missing session id proves nothing, so the row is not
  // lost.
  if (!in.leaseFresh || !in.appliedLeaseToken) {
    return false;
  }
  const std::int64_t applied = *in.appliedLeaseToken;
  const bool leased = in.leasedSessionIds.contains(row.sessionId);
  // A row with no token cannot be compared by age: if listed it takes the applied token, otherwise
  // it is lost.
  if (!row.openToken) {
    if (leased) {
      row.openToken = applied;
      return false;
    }
    return true;
  }
  // A row token of 8 against an applied 7 is newer than the lease, which therefore cannot know the
  // session.
  if (leased || *row.openToken > applied) {
    return false;
  }
  // With equal tokens the omission is only noted and the row stays open. A row token of 6 against
  // 7 falls through and is lost.
  if (*row.openToken == applied) {
    equalTokenOmissions.push_back(row.sessionId);
    return false;
  }
  return true;
}

} // namespace

std::string_view toString(ReblockSkipReason reason) {
  switch (reason) {
  case ReblockSkipReason::reconcileInert:
    return "reconcile_inert";
  case ReblockSkipReason::selfDeviceUnknown:
    return "self_device_unknown";
  case ReblockSkipReason::rowDeviceMismatch:
    return "row_device_mismatch";
  case ReblockSkipReason::noLocalRow:
    return "no_local_row";
  case ReblockSkipReason::localDeviceMismatch:
    return "local_device_mismatch";
  case ReblockSkipReason::alreadyClosing:
    return "already_closing";
  }
  return "reconcile_inert";
}

Decision evaluate(const Inputs &in) {
  Decision decision;
  const bool owned = in.owner == "daemon";
  // An empty device id counts as unknown, so it cannot match a row whose own id is empty.
  const bool selfKnown = in.selfDeviceId && !in.selfDeviceId->empty();
  std::set<std::string> rowDomains;

  for (WebAutoTrackSessionState row : in.sessions) {
    // Closing rows count too, so a domain is not reopened while an old row for it is still in the
    // list.
    rowDomains.insert(row.domain);
    const bool reblockRequested = selfKnown && row.deviceId == *in.selfDeviceId &&
                                  in.reblockRequestedSessionIds.contains(row.sessionId);
    if (reblockRequested) {
      row.stopRequested = true;
    }
    // A closing row never goes back to open. It keeps its first re-block time and its close is
    // issued again on every pass, so epoch 100 at time 130 still reshields at 100.
    if (row.reblockEpoch) {
      decision.closes.push_back({row, reshieldAt(row.reblockEpoch, in.now)});
      decision.sessions.push_back(std::move(row));
      continue;
    }
    // Called before the keep test and not inside it, because it may also write the token into the
    // row or note an omission, which a short-circuited condition would skip.
    const bool lost = leaseLost(row, in, decision.equalTokenOmissions);
    const bool keep = owned && in.openMeteredDomains.contains(row.domain) &&
                      in.shouldServeDomains.contains(row.domain) && in.canRemainOpen && !lost &&
                      !reblockRequested;
    if (!keep) {
      // Set before the row is copied into closes, so that the close and the stored session carry
      // the same time.
      row.reblockEpoch = in.now;
      if (in.depleted) {
        row.depletionClose = true;
      }
      decision.closes.push_back({row, in.now});
      if (lost) {
        decision.leaseLostSessionIds.push_back(row.sessionId);
      }
    }
    decision.sessions.push_back(std::move(row));
  }

  // Held domains are checked only here: a hold prevents a new session but does not close an
  // existing one.
  if (in.canOpen && owned) {
    for (const auto &domain : in.openMeteredDomains) {
      if (in.shouldServeDomains.contains(domain) && !rowDomains.contains(domain) &&
          !in.heldDomains.contains(domain)) {
        decision.opens.push_back(domain);
      }
    }
    std::sort(decision.opens.begin(), decision.opens.end());
  }
  return decision;
}

std::optional<std::int64_t> openTokenFor(std::optional<std::int64_t> answerStateGen,
                                         std::optional<std::int64_t> appliedLeaseToken) {
  if (!appliedLeaseToken || (answerStateGen && *answerStateGen >= *appliedLeaseToken)) {
    return answerStateGen;
  }
  // Adding one to the largest value would overflow. Otherwise an answer of 5 with 7 applied gives
  // 8, which leaseLost treats as newer than the lease.
  if (*appliedLeaseToken == std::numeric_limits<std::int64_t>::max()) {
    return appliedLeaseToken;
  }
  return *appliedLeaseToken + 1;
}

double reshieldAt(std::optional<double> reblockEpoch, double now) {
  // If the clock has stepped back behind the stored epoch, now is used, so the result never lies
  // in the future.
  return std::min(reblockEpoch.value_or(now), now);
}

bool holdArmed(const std::string &domain, const std::vector<HoldSensorView> &live) {
  return std::any_of(live.begin(), live.end(),
                     [&](const HoldSensorView &view) { return view.open.contains(domain); });
}

std::set<std::string> reblockRequestedIds(const FrameRows &frameRows,
                                          const std::optional<std::string> &selfDeviceId) {
  std::set<std::string> ids;
  for (const auto &row : frameRows) {
    if (!isReblockRequestRow(row) || !row.id) {
      continue;
    }
    // When this device's id is unset, only rows without a device pass.
    if (!row.deviceId || row.deviceId == selfDeviceId) {
      ids.insert(*row.id);
    }
  }
  return ids;
}

std::vector<ReblockSkip> reblockSkips(const FrameRows &frameRows,
                                      const std::vector<WebAutoTrackSessionState> &sessions,
                                      const std::optional<std::string> &selfDeviceId,
                                      bool reconcileInert) {
  const std::set<std::string> ids = reblockRequestedIds(frameRows, selfDeviceId);
  std::vector<ReblockSkip> skips;
  for (const auto &row : frameRows) {
    if (!isReblockRequestRow(row) || !row.id) {
      continue;
    }
    // Looked up before any reason is chosen, because the local device id is reported with
    // whichever reason applies.
    const auto local = std::find_if(sessions.begin(), sessions.end(), [&](const auto &session) {
      return session.sessionId == *row.id;
    });
    const bool hasLocal = local != sessions.end();
    std::optional<ReblockSkipReason> reason;
    // The first reason that applies wins, and the order matters: local may be dereferenced only
    // after the missing-row case is ruled out.
    if (reconcileInert) {
      reason = ReblockSkipReason::reconcileInert;
    } else if (!selfDeviceId || selfDeviceId->empty()) {
      reason = ReblockSkipReason::selfDeviceUnknown;
    } else if (!ids.contains(*row.id)) {
      reason = ReblockSkipReason::rowDeviceMismatch;
    } else if (!hasLocal) {
      reason = ReblockSkipReason::noLocalRow;
    } else if (local->deviceId != *selfDeviceId) {
      reason = ReblockSkipReason::localDeviceMismatch;
    } else if (local->reblockEpoch) {
      reason = ReblockSkipReason::alreadyClosing;
    }
    // No reason means that nothing here stands in the way of the request, so it is left out of the
    // list.
    if (reason) {
      skips.push_back({*row.id, *reason, row.deviceId,
                       hasLocal ? std::optional<std::string>(local->deviceId) : std::nullopt,
                       selfDeviceId});
    }
  }
  return skips;
}

} // namespace qm::WebAutoTrackManager
