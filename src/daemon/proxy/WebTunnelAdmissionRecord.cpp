/*
 * Decides whether a metered web tunnel may run, from a record and a moment alone, with no lock and
 * no change to either. The checks run in a fixed order and the first failure supplies the reason;
 * success returns a copy of the session that covers the host. Admission adds an account check to
 * the shared decision.
 */
#include "daemon/proxy/WebTunnelAdmissionRecord.h"

#include "extension-support/FilterHostnamePolicy.h"

#include <algorithm>
#include <span>

namespace qm {

namespace {

bool isUnder(const std::string &host, const std::string &domain) {
  return FilterHostnamePolicy::isEqualOrUnder(host, std::span<const std::string>(&domain, 1));
}

// The formula counts only together with an anchor, because without one `now` is plain wall time
// rather than the server time the formula runs on.
double liveEnergy(const WebTunnelAdmissionRecord &record, double now) {
  if (record.energyFormula && record.energyAnchor) {
    return record.energyFormula->energy(now);
  }
  return record.storedEnergy;
}

std::optional<WebAutoTrackSessionState>
eligibleSession(const WebTunnelAdmissionRecord &record, WebTunnelAdmissionRecord::Instant at,
                const std::string &host, const std::optional<std::string> &pinnedSessionId) {
  // Returns the first session in record order that passes. Ages are inclusive: a lease 150 s old
  // still counts, one of 151 s does not, and a record that never took in a lease covers nothing.
  const double freshFor = WebTunnelAdmissionRecord::sessionFreshSeconds;
  // The lease stamp is monotonic; the session dates are the engine's wall.
  const bool leaseFresh =
      record.lastLeaseIngestAt && at.monotonic - *record.lastLeaseIngestAt <= freshFor;
  if (!leaseFresh) {
    return std::nullopt;
  }
  for (const auto &session : record.webSessions) {
    if (pinnedSessionId && session.sessionId != *pinnedSessionId) {
      continue;
    }
    // Until the first heartbeat the opening time stands in for it. A heartbeat sent at 100 s is
    // 100 s old at 200 s, so the session still covers its hosts.
    const double lastSign = session.lastHeartbeatSentAt.value_or(session.openedAt);
    if (!session.reblockEpoch && isUnder(host, session.domain) &&
        record.leasedSessionIds.contains(session.sessionId) && at.now - lastSign <= freshFor) {
      return session;
    }
  }
  return std::nullopt;
}

bool holds(const WebTunnelAdmissionRecord &record, WebAuthConjunct conjunct,
           const std::string &domain, double now) {
  switch (conjunct) {
  case WebAuthConjunct::owner:
    return record.webMeteringOwner == "daemon";
  case WebAuthConjunct::identity:
    return record.syncedUserId.has_value();
  case WebAuthConjunct::canRemainOpen:
    // Energy is consulted only when coins are enabled, and exactly zero already denies.
    return !record.shouldBlock && (!record.coinsEnabled || liveEnergy(record, now) > 0);
  case WebAuthConjunct::notHard:
    return !record.hardDomains->containsEqualOrUnder(domain);
  case WebAuthConjunct::shouldServe:
    // This is an exact match, unlike the domain checks above, so the caller passes the session's
    // domain: `cdn.video.example` itself would not be found when the list holds `video.example`.
    return std::find(record.meteredShouldServe.begin(), record.meteredShouldServe.end(), domain) !=
           record.meteredShouldServe.end();
  case WebAuthConjunct::accountDeleted:
  case WebAuthConjunct::sensor:
  case WebAuthConjunct::beaconRelease:
    break;
  }
  return false;
}

} // namespace

// These strings become the denial reasons, so changing one changes what callers compare and log.
const char *webAuthConjunctName(WebAuthConjunct conjunct) {
  switch (conjunct) {
  case WebAuthConjunct::accountDeleted:
    return "accountDeleted";
  case WebAuthConjunct::owner:
    return "owner";
  case WebAuthConjunct::identity:
    return "identity";
  case WebAuthConjunct::canRemainOpen:
    return "canRemainOpen";
  case WebAuthConjunct::notHard:
    return "notHard";
  case WebAuthConjunct::shouldServe:
    return "shouldServe";
  case WebAuthConjunct::sensor:
    return "sensor";
  case WebAuthConjunct::beaconRelease:
    return "beaconRelease";
  }
  return "unknown";
}

WebTunnelAdmissionRecord::Instant WebTunnelAdmissionRecord::instantAt(double monotonic,
                                                                      double wall) const {
  return {monotonic, energyAnchor ? energyAnchor->serverTimeAt(monotonic) : wall};
}

WebTunnelAuthorization authorizeWebTunnel(const WebTunnelAdmissionRecord &record,
                                          WebTunnelAdmissionRecord::Instant at,
                                          const std::optional<std::string> &host,
                                          const std::optional<std::string> &pinnedSessionId) {
  const auto denied = [](WebAuthConjunct conjunct) {
    return WebTunnelAuthorization::denied(webAuthConjunctName(conjunct));
  };
  if (record.accountDeleted) {
    return denied(WebAuthConjunct::accountDeleted);
  }
  // This must come before the loop, which dereferences the host.
  if (!host) {
    return WebTunnelAuthorization::denied("destination");
  }
  // When several conditions fail, the earliest is reported: a record with the wrong owner and no
  // user gives `owner`.
  for (const auto conjunct : {WebAuthConjunct::owner, WebAuthConjunct::identity,
                              WebAuthConjunct::canRemainOpen, WebAuthConjunct::notHard}) {
    if (!holds(record, conjunct, *host, at.now)) {
      return denied(conjunct);
    }
  }
  const auto session = eligibleSession(record, at, *host, pinnedSessionId);
  if (!session) {
    return WebTunnelAuthorization::denied("session");
  }
  if (!holds(record, WebAuthConjunct::shouldServe, session->domain, at.now)) {
    return denied(WebAuthConjunct::shouldServe);
  }
  return WebTunnelAuthorization::authorized(*session);
}

WebTunnelAuthorization admitWebTunnel(const WebTunnelAdmissionRecord &record,
                                      WebTunnelAdmissionRecord::Instant at,
                                      const MeteredProxyCore::Capability &capability,
                                      const std::string &host) {
  // No session is pinned, so any eligible one will do. The account is compared only after success,
  // so an earlier failure keeps its own reason, and `syncedUserId` is known to be set by then.
  auto authorization = authorizeWebTunnel(record, at, host, std::nullopt);
  if (authorization.isAuthorized() && record.syncedUserId != capability.account) {
    return WebTunnelAuthorization::denied("account");
  }
  return authorization;
}

} // namespace qm
