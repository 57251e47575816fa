/*
 * Builds the status reply the app polls for. serve notes the request, takes in any filter health
 * report, fetches the engine's snapshot and lets build fill the small members, while the long
 * lists stay as pointers into the snapshot. The reply is then written in pieces: a fresh head, one
 * cached text per list and a closing brace. statusResponse uses the same build but returns one
 * whole JSON value. The ledger pointer, the list texts and the log-once marks each have their own
 * lock, so calls may come from several threads.
 */
#include "daemon/control/StatusReply.h"

#include "base/crypto/Random.h"
#include "base/json/ListText.h"
#include "base/json/PutIfPresent.h"
#include "daemon/control/DaemonRequest.h"
#include "daemon/core/DisplayState.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

namespace {

using json::Json;

// An unset value is written as null, so the member is still present in the reply.
template <typename T> Json orNull(const std::optional<T> &value) {
  return value ? Json(*value) : Json(nullptr);
}

template <typename Entries> Json statusItems(const Entries &entries) {
  Json items = Json::array();
  for (const auto &entry : entries) {
    items.push_back(entry.statusFields());
  }
  return items;
}

Json appRejectionItems(const std::vector<AppRejectionBuffer::Entry> &entries) {
  Json items = Json::array();
  for (const auto &entry : entries) {
    items.push_back({{"event_id", entry.eventId},
                     {"app", entry.app},
                     {"reason", rawValue(entry.reason)},
                     {"kind", rawValue(entry.kind)}});
  }
  return items;
}

Json appSessionItems(const std::vector<AutoTrackSessionState> &sessions) {
  Json items = Json::array();
  for (const auto &session : sessions) {
    // A session with a reblockEpoch set is not listed as open; the web sessions follow the same
    // rule.
    if (!session.reblockEpoch) {
      items.push_back({{"bundle_id", session.bundleId},
                       {"session_id", session.sessionId},
                       {"budget_end_epoch", orNull(session.budgetEnd)}});
    }
  }
  return items;
}

Json beaconReleaseItem(const BeaconReleaseStatus &release) {
  Json item = Json::object();
  item["active"] = release.active;
  item["since"] = orNull(release.since);
  item["lease_until"] = orNull(release.leaseUntil);
  item["reason"] = orNull(release.reason);
  return item;
}

// Eight upper-case hexadecimal characters, fixed for the process.
std::string makeBootId() { return crypto::uuidV4().substr(0, 8); }

} // namespace

// hosts_ and engineReads_ are built from the members, because the parameters have been moved from
// by then. Members are initialized in the order the class declares them, so log_ and sources_ must
// stay declared ahead of these two.
StatusReply::StatusReply(Sources sources, std::shared_ptr<FilterHealthStore> filterHealth,
                         std::shared_ptr<RemovalStatusEmitter> removalEmitter, log::Sink log)
    : sources_(std::move(sources)), filterHealth_(std::move(filterHealth)),
      removalEmitter_(std::move(removalEmitter)), log_(std::move(log)), bootId_(makeBootId()),
      hosts_(log_), engineReads_(sources_.snapshot, sources_.snapshotMayBeShared) {}

// Adds up the sizes first so the joined text is allocated once; with large lists, growing it piece
// by piece would copy it repeatedly.
std::string StatusReply::Served::line() const {
  std::size_t size = 0;
  for (const auto &piece : pieces) {
    size += piece->size();
  }
  std::string joined;
  joined.reserve(size);
  for (const auto &piece : pieces) {
    joined += *piece;
  }
  return joined;
}

void StatusReply::setLenientServes(std::shared_ptr<LenientServeLedger> ledger) {
  std::lock_guard guard(ledgerLock_);
  lenientServes_ = std::move(ledger);
}

void StatusReply::markListening() {
  std::shared_ptr<LenientServeLedger> ledger;
  {
    // The lock covers just the copy of the pointer. The ledger is called without it, and the copy
    // keeps the ledger alive if setLenientServes swaps it meanwhile. serve and noteWritten take
    // the same lock as briefly.
    std::lock_guard guard(ledgerLock_);
    ledger = lenientServes_;
  }
  if (ledger) {
    ledger->markListening(sources_.elapsedNow());
  }
}

StatusReply::Served StatusReply::serve(const Json &request, const FilterHealthReport &report,
                                       bool withCredentials, std::optional<std::uint32_t> viewer) {
  hosts_.note(request, sources_.wallNow());
  // Applied before build, which reads the stored filter health, so the reply to a report already
  // reflects it.
  const std::optional<std::string> result = applyFilterHealth(report);
  // Held until serve returns: the list pointers in built lead into this snapshot's state.
  const std::shared_ptr<const StatusSnapshot> snapshot = engineReads_.get();
  Built built = build(*snapshot, viewer);
  // The reply takes this request's fields for its write and gives them back
  // after: it is not copied per poll.
  Json &reply = built.reply;
  Json token;
  json::putIfPresent(reply, "filter_health_result", result);
  if (!withCredentials) {
    // The token is set aside while the head is written, so the text carries null and the
    // credentials note instead. has_device_token is left as it was, so the app can still tell that
    // a token exists.
    token = std::exchange(reply["auth_token"], nullptr);
    reply["credentials"] = DaemonReply::unauthorized;
  }
  // The lists go in as shared text: the rest is small, so only it is
  // written anew.
  static const auto close = std::make_shared<const std::string>("}\n");
  auto head = std::make_shared<std::string>(json::compact(reply));
  // Drops the closing brace so that list members can follow. {"a":1} becomes {"a":1 and then gets
  // ,"blocked_apps":[] and at last the brace and newline. Each list text starts with a comma, so
  // the head must hold at least one member, which build ensures.
  head->pop_back();
  // The members that belong to this one answer come out again and the token goes back, so the
  // returned status is the state as built, not the text that was sent.
  reply.erase("filter_health_result");
  if (!withCredentials) {
    reply["auth_token"] = std::move(token);
    reply.erase("credentials");
  }
  Served served;
  // The two extra places are for the head and the closing piece.
  served.pieces.reserve(built.lists.size() + 2);
  served.pieces.push_back(std::move(head));
  for (const auto &[key, items] : built.lists) {
    served.pieces.push_back(listText(snapshot->state, key, items));
  }
  served.pieces.push_back(close);
  bool ledgerSet = false;
  {
    std::lock_guard guard(ledgerLock_);
    ledgerSet = lenientServes_ != nullptr;
  }
  if (ledgerSet) {
    // The ledger asks only whether a list is empty: its first item tells,
    // without copying a large policy per poll.
    for (const auto &[key, items] : built.lists) {
      // The status handed back therefore holds at most one item per list, and no list members at
      // all without a ledger. It must not be used as the full policy.
      built.reply[key] = items && !items->empty() ? Json::array({items->front()}) : Json::array();
    }
  }
  served.status = std::move(built.reply);
  return served;
}

std::shared_ptr<const std::string>
StatusReply::listText(const std::shared_ptr<const BlockingState> &source, const char *key,
                      const BlockingState::List *items) {
  const auto member = [key](std::string_view value) {
    return std::string(",\"") + key + "\":" + std::string(value);
  };
  // Suppression can empty a list of the same state, so only texts of
  // lists shown are kept.
  if (items == nullptr || items->empty()) {
    // Returned before the cache is touched, so a list emptied by suppression cannot replace the
    // text of the real one.
    return std::make_shared<const std::string>(member("[]"));
  }
  std::lock_guard guard(listTextLock_);
  // The cache belongs to one state object and is compared by pointer, not by content. Holding the
  // shared pointer keeps that state alive, so a new state cannot turn up at the same address and
  // be given old texts.
  if (listTextSource_ != source) {
    listTextSource_ = source;
    listTexts_.clear();
  }
  auto &text = listTexts_[key];
  // Each list is turned into text at its first use for this state. The lock is held meanwhile, so
  // polls arriving together wait and share one text instead of each making their own.
  if (!text) {
    text = std::make_shared<const std::string>(member(json::ListText::compact(*items)));
  }
  return text;
}

// Separate from serve, so that a status can be recorded once its write is known. Both clocks are
// read at this call, not when the reply was built.
void StatusReply::noteWritten(const Json &request, const Json &status,
                              const std::optional<std::string> &appPeer) {
  std::shared_ptr<LenientServeLedger> ledger;
  {
    std::lock_guard guard(ledgerLock_);
    ledger = lenientServes_;
  }
  if (ledger) {
    ledger->noteServed(request, status, sources_.wallNow(), sources_.elapsedNow(), appPeer);
  }
}

// Returns the text for filter_health_result, or nullopt when the request brought no report, in
// which case the member is left out.
std::optional<std::string> StatusReply::applyFilterHealth(const FilterHealthReport &report) {
  switch (report.trust) {
  case FilterHealthReport::Trust::none:
    return std::nullopt;
  case FilterHealthReport::Trust::untrusted: {
    // The flag is tested and set under the lock, so two such peers at once still produce one log
    // line. The answer is "untrusted" each time, logged or not.
    std::lock_guard guard(untrustedLogLock_);
    if (!loggedUntrustedFilterHealth_) {
      loggedUntrustedFilterHealth_ = true;
      log_("filter_health: dropped from a peer that is not the app (logged once per daemon "
           "boot)");
    }
    return "untrusted";
  }
  case FilterHealthReport::Trust::trusted:
    break;
  }
  // A value that is not an object is passed on as an empty one, so the store judges it by its own
  // rules and the app still gets a result.
  const Json object = report.value.is_object() ? report.value : Json::object();
  const FilterHealthStore::Outcome outcome = filterHealth_->apply(object);
  if (std::holds_alternative<FilterHealthStore::Accepted>(outcome)) {
    return "accepted";
  }
  if (std::holds_alternative<FilterHealthStore::IgnoredOlder>(outcome)) {
    return "ignored: older";
  }
  return "rejected: " + std::get<FilterHealthStore::Rejected>(outcome).reason;
}

// JSON has no way to write infinity or NaN, so such a value is replaced by the fallback. The log
// line comes once per key, not once per value.
double StatusReply::finite(const char *key, double value, double fallback) {
  if (std::isfinite(value)) {
    return value;
  }
  std::lock_guard guard(nonFiniteLogLock_);
  // insert reports true only for a key not yet in the set, so the test and the mark are one step.
  if (loggedNonFinite_.insert(key).second) {
    log_(std::string("status: ") + key + " is not a finite number; served as " +
         json::compact(Json(fallback)) + " (logged once)");
  }
  return fallback;
}

Json StatusReply::webAutoTrackSessionsField(const std::vector<WebAutoTrackSessionState> &sessions) {
  // Pointers are sorted rather than the sessions themselves, which avoids copying them. They lead
  // into the argument and are used only within this call.
  std::vector<const WebAutoTrackSessionState *> open;
  for (const auto &session : sessions) {
    if (!session.reblockEpoch) {
      open.push_back(&session);
    }
  }
  // Sorted by domain so the reply does not depend on the order in the state; sessions of one
  // domain keep their relative order.
  std::stable_sort(open.begin(), open.end(),
                   [](const auto *a, const auto *b) { return a->domain < b->domain; });
  Json items = Json::array();
  for (const auto *session : open) {
    items.push_back({{"domain", session->domain}, {"session_id", session->sessionId}});
  }
  return items;
}

// One item per hold, not per domain: a domain with two holds is listed twice, with a different
// "hold" value if their ids differ. A cause other than depletion is given as "stop".
Json StatusReply::stoppedDomainsField(const std::vector<WebStopHold> &holds) {
  std::vector<const WebStopHold *> sorted;
  for (const auto &hold : holds) {
    sorted.push_back(&hold);
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto *a, const auto *b) { return a->domain < b->domain; });
  Json items = Json::array();
  for (const auto *hold : sorted) {
    items.push_back({{"domain", hold->domain},
                     {"hold", hold->id},
                     {"cause", hold->cause == WebHoldCause::depletion ? "depletion" : "stop"}});
  }
  return items;
}

// Unlike serve, this copies the full lists into the reply, takes in no report and leaves
// auth_token as build set it.
Json StatusReply::statusResponse(std::optional<std::uint32_t> viewer) {
  const std::shared_ptr<const StatusSnapshot> snapshot = engineReads_.get();
  Built built = build(*snapshot, viewer);
  for (const auto &[key, items] : built.lists) {
    // A null pointer, meaning suppressed or unset, becomes an empty array, the same as in
    // listText.
    built.reply[key] = items ? Json(*items) : Json::array();
  }
  return std::move(built.reply);
}

RemovalAppStatus StatusReply::removalStatus() const {
  return sources_.removalStatus ? sources_.removalStatus() : RemovalAppStatus::none();
}

Json StatusReply::removalForRefusedApp() {
  // The fields are cleared on a local copy within the stamped call, so the published status itself
  // stays whole.
  return removalEmitter_->stamp([this] {
    RemovalAppStatus status = removalStatus();
    status.account.reset();
    status.actionId.reset();
    status.queueError.reset();
    return status;
  });
}

// Fills the small members and lists pointers to the long ones. Nothing is copied from those lists,
// so the snapshot must outlive the result.
StatusReply::Built StatusReply::build(const StatusSnapshot &snapshot,
                                      std::optional<std::uint32_t> viewer) {
  Built built;
  const BlockingState &state = *snapshot.state;
  const bool deleted = state.accountDeletedAt.has_value();
  // Either a deleted account or an active release lifts all blocking. Deletion goes further and
  // also withholds the token.
  const bool suppressed = deleted || snapshot.beaconRelease.active;
  // NaN is served as 0, while an infinity becomes the largest finite double with its sign kept, so
  // minus infinity still reads as very low energy.
  const double energy =
      finite("energy", snapshot.energy,
             std::isnan(snapshot.energy)
                 ? 0
                 : std::copysign(std::numeric_limits<double>::max(), snapshot.energy));

  // Suppressed, or unset: no list at all.
  const auto policy = [suppressed](const BlockingState::List *items) {
    return suppressed ? nullptr : items;
  };
  // An unset metered list and a suppressed one both end up as null here and as [] in the reply.
  built.lists = {
      {"blocked_domains", policy(&state.blockedDomains)},
      {"blocked_ips", policy(&state.resolvedIPs)},
      {"blocked_apps", policy(&state.blockedApps)},
      {"auto_track_domains", policy(&state.autoTrackDomains)},
      {"auto_track_apps", policy(&state.autoTrackApps)},
      {"metered_ip_prefixes",
       policy(state.meteredIPPrefixes ? &*state.meteredIPPrefixes : nullptr)},
      {"metered_domains", policy(state.meteredDomains ? &*state.meteredDomains : nullptr)},
  };
  Json &reply = built.reply;
  // Member by member, not as one braced list, which builds and copies a pair
  // for each member: on every poll, that took as long as the rest of the
  // reply together.
  reply = Json::object();
  // Suppression turns this off together with the lists, but web_blocking_enabled below still shows
  // the stored setting.
  reply["should_block"] = state.shouldBlock && !suppressed;
  reply["calendar_blocking"] = snapshot.calendarBlocking.value_or(false);
  reply["energy"] = energy;
  reply["web_blocking_enabled"] = state.webBlockingEnabled;
  reply["auth_token"] = deleted ? Json(nullptr) : orNull(state.authToken);
  reply["api_base_url"] = orNull(state.apiBaseUrl);
  reply["last_sync"] = orNull(state.lastSync);
  reply["notify_macos_low_lp"] = state.notifyMacosLowLp;
  reply["notify_macos_no_lp"] = state.notifyMacosNoLp;
  reply["notify_macos_high_lp"] = state.notifyMacosHighLp;
  reply["notify_macos_auto_track_start"] = state.notifyMacosAutoTrackStart;
  reply["notify_macos_auto_track_stop"] = state.notifyMacosAutoTrackStop;
  // Unset counts as on here, whereas an unset calendar_blocking counts as off.
  reply["notify_macos_app_blocked"] = state.notifyMacosAppBlocked.value_or(true);
  reply["low_lp_threshold"] = finite("low_lp_threshold", state.lowLpThreshold, 2.0);
  reply["high_lp_threshold"] = finite("high_lp_threshold", state.highLpThreshold, 10.0);
  reply["auth_token_invalid"] = snapshot.authTokenInvalid;
  reply["has_device_token"] = state.authToken.has_value() && !deleted;
  reply["account_deleted_at"] = orNull(state.accountDeletedAt);
  reply["daemon_boot_id"] = bootId_;
  reply["auto_track_sessions"] = appSessionItems(state.autoTrackSessions);
  reply["web_auto_track_sessions"] = webAutoTrackSessionsField(
      state.webSessions.value_or(std::vector<WebAutoTrackSessionState>{}));

  reply["removal"] = removalEmitter_->stamp([this] { return removalStatus(); });
  reply["metered_proxy_port"] = orNull(snapshot.meteredProxyPort);

  // After a deletion the owner is "extension" whatever the snapshot says. Otherwise the member
  // appears only once a web config has been synced, so its absence means not known yet.
  if (deleted) {
    reply["web_metering_owner"] = "extension";
  } else if (snapshot.syncedWebConfig) {
    reply["web_metering_owner"] = snapshot.webMeteringOwner.value_or("extension");
  }
  const DisplayState display{state.blockReason, state.activeTaskTitle, state.activeTaskEarnRate};
  // update overwrites members of the same name, so its place matters: the display fields win over
  // what was set above and lose to what is set below.
  reply.update(display.socketFields());
  // Without a lease both members are missing rather than null.
  if (const auto lease = sources_.lastLease()) {
    reply["lease_boot_session_uuid"] = lease->bootSessionUUID;
    reply["lease_until_uptime_ns"] = lease->untilUptimeNs;
  }
  reply["beacon_release"] = beaconReleaseItem(snapshot.beaconRelease);
  reply["pending_reminders"] = statusItems(snapshot.pendingReminders);
  reply["daemon_version"] = daemonVersion;
  reply["stopped_domains"] =
      suppressed ? Json::array()
                 : stoppedDomainsField(state.webStopHolds.value_or(std::vector<WebStopHold>{}));
  // One account's kills are not another's news: each is told to its owner.
  reply["pending_app_rejections"] =
      appRejectionItems(viewer ? AppRejectionBuffer::toldTo(snapshot.pendingAppRejections, *viewer)
                               : std::vector<AppRejectionBuffer::Entry>{});
  reply["pending_task_resumes"] = statusItems(snapshot.pendingTaskResumes);
  reply["pending_depletions"] = statusItems(snapshot.pendingDepletions);
  reply["pending_local_alerts"] = statusItems(snapshot.pendingLocalAlerts);
  // Left out when the store has nothing to serve, so the app must allow for its absence.
  if (auto health = filterHealth_->served()) {
    reply["filter_health"] = std::move(*health);
  }
  return built;
}

} // namespace qm
