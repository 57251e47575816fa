// Stop holds: a stopped or run-out site stays blocked while a browser still
// shows it, until every live browser has seen the hold and left the site.
#include "daemon/core/BlockingEngine.h"

#include "base/crypto/Random.h"
#include "daemon/autotrack/WebListText.h"

#include <algorithm>
#include <cctype>

namespace qm {

// Gives an empty set both when the holds are unset and when the list is empty.
std::set<std::string> BlockingEngine::heldWebDomainsLocked() const {
  std::set<std::string> domains;
  if (currentState.webStopHolds) {
    for (const auto &hold : *currentState.webStopHolds) {
      domains.insert(hold.domain);
    }
  }
  return domains;
}

// Returns whether the domain is under a hold when the call ends, not whether this call made one. A
// domain has one hold at most: a second call keeps the first id, session and cause.
bool BlockingEngine::createWebStopHoldIfArmedLocked(const std::string &domain,
                                                    const std::string &sessionId,
                                                    WebHoldCause cause, double now,
                                                    bool logNotArmed) {
  if (heldWebDomainsLocked().contains(domain)) {
    return true;
  }
  const auto &tracked = currentState.autoTrackDomains;
  // An owner that is not yet known is refused here as well, whereas reevaluateWebStopHoldsLocked
  // keeps existing holds in that case.
  if (lastWebMeteringOwner != "daemon" ||
      std::find(tracked.begin(), tracked.end(), domain) == tracked.end()) {
    return false;
  }
  if (!WebAutoTrackManager::holdArmed(domain, liveHoldSensorViewsLocked())) {
    if (logNotArmed) {
      log("web stop hold NOT armed for " + log::escapeOutside(domain) +
          " (session=" + log::escapeOutside(sessionId) +
          "): no live instance reports it (the user already left); the next visit re-meters");
    }
    return false;
  }
  // Browsers send this id back in afterHold, where it is looked up by exact text, so its case is
  // fixed once here.
  std::string id = crypto::uuidV4();
  std::transform(id.begin(), id.end(), id.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!currentState.webStopHolds) {
    currentState.webStopHolds.emplace();
  }
  currentState.webStopHolds->push_back({domain, id, sessionId, now, cause});
  const std::string causeText(toString(cause));
  log("web stop hold CREATED domain=" + log::escapeOutside(domain) + " hold=" + id +
      " session=" + log::escapeOutside(sessionId) + " cause=" + causeText);
  failPendingMintsLocked(domain, "the domain is under a " + causeText + " hold");
  return true;
}

// Returns true only if a hold went away, which tells the caller that the state changed.
bool BlockingEngine::reevaluateWebStopHoldsLocked() {
  if (!currentState.webStopHolds || currentState.webStopHolds->empty()) {
    return false;
  }
  const auto live = liveHoldSensorViewsLocked();
  const auto &tracked = currentState.autoTrackDomains;
  std::vector<WebStopHold> kept;
  for (const auto &hold : *currentState.webStopHolds) {
    const bool isTracked = std::find(tracked.begin(), tracked.end(), hold.domain) != tracked.end();
    // Ends the hold whatever the browsers show, but only once another owner is known; an unset
    // owner leaves it in place.
    if ((lastWebMeteringOwner && *lastWebMeteringOwner != "daemon") || !isTracked) {
      log("web stop hold DROPPED domain=" + log::escapeOutside(hold.domain) + " hold=" + hold.id +
          ": owner=" + log::escapeOutside(lastWebMeteringOwner.value_or("nil")) +
          " tracked=" + (isTracked ? "true" : "false"));
      continue;
    }
    // The check for an empty list matters because all_of is true for no elements: with no live
    // browser the hold stays. With two browsers, one that left and one whose query failed, it
    // stays too.
    const bool everyoneLeft =
        !live.empty() && std::all_of(live.begin(), live.end(), [&](const auto &view) {
          return view.queryOk && view.afterHold.contains(hold.id) &&
                 !view.open.contains(hold.domain);
        });
    if (everyoneLeft) {
      log("web stop hold CLEARED domain=" + log::escapeOutside(hold.domain) + " hold=" + hold.id +
          ": every live instance reported leaving the site after receiving it");
      continue;
    }
    kept.push_back(hold);
  }
  // Holds are only ever left out of the copy, so equal sizes mean nothing changed.
  if (kept.size() == currentState.webStopHolds->size()) {
    return false;
  }
  // No holds are stored as an unset field, the same form clearWebStopHoldsLocked leaves.
  if (kept.empty()) {
    currentState.webStopHolds.reset();
  } else {
    currentState.webStopHolds = std::move(kept);
  }
  return true;
}

// Lifts every hold without asking the browsers; the line is logged only if there was one to lift.
void BlockingEngine::clearWebStopHoldsLocked(const std::string &reason) {
  if (currentState.webStopHolds && !currentState.webStopHolds->empty()) {
    std::vector<std::string> domains;
    for (const auto &hold : *currentState.webStopHolds) {
      domains.push_back(hold.domain);
    }
    std::sort(domains.begin(), domains.end());
    log("web stop holds CLEARED (" + log::escapeOutside(reason) +
        "): domains=" + webListText(domains));
  }
  currentState.webStopHolds.reset();
}

} // namespace qm
