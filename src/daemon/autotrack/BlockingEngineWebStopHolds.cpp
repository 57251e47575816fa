// What the web session lane needs of the stop holds and the browser sensors:
// the held domains, hold creation when a browser still shows the site, and
// the dropping of holds the owner or the tracked list no longer backs.
#include "daemon/core/BlockingEngine.h"

#include "base/crypto/Random.h"

#include <algorithm>
#include <cctype>

namespace qm {

// The union of the "open" lists of the sensor records. Nothing fills the
// records yet: the browser sensors' reports do once they reach the engine,
// with their ages, chargeability and hold acknowledgements.
std::set<std::string> BlockingEngine::effectiveOpenMeteredParents(double) const {
  std::set<std::string> open;
  for (const auto &[instance, record] : openMeteredByInstance) {
    const json::Json *list = record.is_object() ? json::optionalMember(record, "open") : nullptr;
    if (list == nullptr || !list->is_array()) {
      continue;
    }
    for (const auto &domain : *list) {
      if (domain.is_string()) {
        open.insert(domain.get<std::string>());
      }
    }
  }
  return open;
}

// No live view yet: a hold is armed only by a browser that reports its tab
// queries and hold acknowledgements, which the sensor reports bring.
std::vector<WebAutoTrackManager::HoldSensorView>
BlockingEngine::liveHoldSensorViewsLocked(double) const {
  return {};
}

std::set<std::string> BlockingEngine::heldWebDomainsLocked() const {
  std::set<std::string> domains;
  if (currentState.webStopHolds) {
    for (const auto &hold : *currentState.webStopHolds) {
      domains.insert(hold.domain);
    }
  }
  return domains;
}

bool BlockingEngine::createWebStopHoldIfArmedLocked(const std::string &domain,
                                                    const std::string &sessionId,
                                                    WebHoldCause cause, double now,
                                                    bool logNotArmed) {
  if (heldWebDomainsLocked().contains(domain)) {
    return true;
  }
  const auto &tracked = currentState.autoTrackDomains;
  if (lastWebMeteringOwner != "daemon" ||
      std::find(tracked.begin(), tracked.end(), domain) == tracked.end()) {
    return false;
  }
  if (!WebAutoTrackManager::holdArmed(domain, liveHoldSensorViewsLocked(now))) {
    if (logNotArmed) {
      log("web stop hold NOT armed for " + log::escapeOutside(domain) +
          " (session=" + log::escapeOutside(sessionId) +
          "): no live instance reports it (the user already left); the next visit re-meters");
    }
    return false;
  }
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

bool BlockingEngine::reevaluateWebStopHoldsLocked(double now) {
  if (!currentState.webStopHolds || currentState.webStopHolds->empty()) {
    return false;
  }
  const auto live = liveHoldSensorViewsLocked(now);
  const auto &tracked = currentState.autoTrackDomains;
  std::vector<WebStopHold> kept;
  for (const auto &hold : *currentState.webStopHolds) {
    const bool isTracked = std::find(tracked.begin(), tracked.end(), hold.domain) != tracked.end();
    if ((lastWebMeteringOwner && *lastWebMeteringOwner != "daemon") || !isTracked) {
      log("web stop hold DROPPED domain=" + log::escapeOutside(hold.domain) + " hold=" + hold.id +
          ": owner=" + log::escapeOutside(lastWebMeteringOwner.value_or("nil")) +
          " tracked=" + (isTracked ? "true" : "false"));
      continue;
    }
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
  if (kept.size() == currentState.webStopHolds->size()) {
    return false;
  }
  if (kept.empty()) {
    currentState.webStopHolds.reset();
  } else {
    currentState.webStopHolds = std::move(kept);
  }
  return true;
}

void BlockingEngine::clearWebStopHoldsLocked(const std::string &reason) {
  const std::size_t count = currentState.webStopHolds ? currentState.webStopHolds->size() : 0;
  if (count > 0) {
    log("web stop holds cleared (" + reason + "): " + std::to_string(count));
  }
  currentState.webStopHolds.reset();
}

} // namespace qm
