// Metered tunnels in the engine: one ordered list of conditions decides both
// the admission of a CONNECT that presents a capability and every renewal of
// a live tunnel.
#include "daemon/core/BlockingEngine.h"

#include "extension-support/FilterHostnamePolicy.h"

#include <algorithm>
#include <span>

namespace qm {

namespace {

bool isUnder(const std::string &host, const std::string &domain) {
  return FilterHostnamePolicy::isEqualOrUnder(host, std::span<const std::string>(&domain, 1));
}

} // namespace

const char *BlockingEngine::webAuthConjunctName(WebAuthConjunct conjunct) {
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

bool BlockingEngine::webConjunctHoldsLocked(WebAuthConjunct conjunct,
                                            const std::optional<std::string> &domain) {
  switch (conjunct) {
  case WebAuthConjunct::accountDeleted:
    return !currentState.accountDeletedAt.has_value();
  case WebAuthConjunct::owner:
    return lastWebMeteringOwner == "daemon";
  case WebAuthConjunct::identity:
    return syncedUserId.has_value();
  case WebAuthConjunct::canRemainOpen:
    return !currentState.shouldBlock && (!currentState.coinsEnabled || liveEnergy() > 0);
  case WebAuthConjunct::notHard: {
    const std::vector<std::string> hard = currentState.effectiveHardDomains();
    return domain &&
           !FilterHostnamePolicy::isEqualOrUnder(*domain, std::span<const std::string>(hard));
  }
  case WebAuthConjunct::shouldServe:
    return domain && std::find(lastMeteredShouldServe.begin(), lastMeteredShouldServe.end(),
                               *domain) != lastMeteredShouldServe.end();
  case WebAuthConjunct::sensor:
    return domain && effectiveOpenMeteredParents().contains(*domain);
  case WebAuthConjunct::beaconRelease:
    return !beaconReleaseActive;
  }
  return false;
}

BlockingEngine::WebTunnelAuthorization
BlockingEngine::webTunnelAuthorizationLocked(const std::optional<std::string> &host, double now,
                                             const std::optional<RenewalBinding> &renewal) {
  const auto denied = [](WebAuthConjunct conjunct) {
    return WebTunnelAuthorization::denied(webAuthConjunctName(conjunct));
  };
  if (!webConjunctHoldsLocked(WebAuthConjunct::accountDeleted, host)) {
    return denied(WebAuthConjunct::accountDeleted);
  }
  if (!host) {
    return WebTunnelAuthorization::denied("destination");
  }
  for (const auto conjunct : {WebAuthConjunct::owner, WebAuthConjunct::identity,
                              WebAuthConjunct::canRemainOpen, WebAuthConjunct::notHard}) {
    if (!webConjunctHoldsLocked(conjunct, host)) {
      return denied(conjunct);
    }
  }
  const auto session = mintEligibleSessionLocked(
      *host, now, renewal ? std::optional(renewal->sessionId) : std::nullopt);
  if (!session) {
    return WebTunnelAuthorization::denied("session");
  }
  if (!webConjunctHoldsLocked(WebAuthConjunct::shouldServe, session->domain)) {
    return denied(WebAuthConjunct::shouldServe);
  }
  if (!renewal) {
    return WebTunnelAuthorization::authorized(*session);
  }
  if (policyGeneration != renewal->policyGeneration) {
    return WebTunnelAuthorization::denied("policyGeneration");
  }
  const auto fence = webTunnelFenceBySession.find(session->sessionId);
  if (fence == webTunnelFenceBySession.end() || fence->second.first != identityGeneration) {
    return WebTunnelAuthorization::denied("identityGeneration");
  }
  if (fence->second.second != webHardDenyGeneration) {
    return WebTunnelAuthorization::denied("hardDenyGeneration");
  }
  for (const auto conjunct : {WebAuthConjunct::beaconRelease, WebAuthConjunct::sensor}) {
    if (!webConjunctHoldsLocked(conjunct, session->domain)) {
      return denied(conjunct);
    }
  }
  return WebTunnelAuthorization::authorized(*session);
}

std::optional<WebAutoTrackSessionState>
BlockingEngine::mintEligibleSessionLocked(const std::string &host, double now,
                                          const std::optional<std::string> &pinnedSessionId) const {
  // The lease stamp is monotonic; the session dates are the engine's wall.
  const bool leaseFresh = lastLeaseIngestAt && clock->monotonicSeconds() - *lastLeaseIngestAt <=
                                                   tunnelSessionFreshSeconds;
  if (!leaseFresh || !currentState.webSessions) {
    return std::nullopt;
  }
  for (const auto &session : *currentState.webSessions) {
    if (pinnedSessionId && session.sessionId != *pinnedSessionId) {
      continue;
    }
    const double lastSign = session.lastHeartbeatSentAt.value_or(session.openedAt);
    if (!session.reblockEpoch && isUnder(host, session.domain) &&
        syncedWebLeaseIds.contains(session.sessionId) &&
        now - lastSign <= tunnelSessionFreshSeconds) {
      return session;
    }
  }
  return std::nullopt;
}

MeteredProxyServer::TunnelAdmission
BlockingEngine::webTunnelAdmissionLocked(const MeteredProxyCore::Capability &capability,
                                         const std::string &host) {
  const auto authorization = webTunnelAuthorizationLocked(host, autoTrackNow(), std::nullopt);
  if (!authorization.isAuthorized()) {
    return MeteredProxyServer::TunnelAdmission::denied(authorization.reason);
  }
  if (syncedUserId != capability.account) {
    return MeteredProxyServer::TunnelAdmission::denied("account");
  }
  const std::string &sessionId = authorization.session->sessionId;
  // The first admission or grant fixes the generations the session's tunnels
  // live under.
  webTunnelFenceBySession.try_emplace(sessionId, identityGeneration, webHardDenyGeneration);
  return MeteredProxyServer::TunnelAdmission::authorized(sessionId, policyGeneration);
}

MeteredProxyServer::TunnelAuthorizer BlockingEngine::makeTunnelAuthorizer() {
  return
      [weak = weakSelf()](const MeteredProxyCore::Capability &capability, const std::string &host,
                          std::function<void(MeteredProxyServer::TunnelAdmission)> completion) {
        const auto engine = weak.lock();
        if (!engine) {
          completion(MeteredProxyServer::TunnelAdmission::denied("engineGone"));
          return;
        }
        engine->queue->async([weak, capability, host, completion = std::move(completion)] {
          const auto held = weak.lock();
          if (!held) {
            completion(MeteredProxyServer::TunnelAdmission::denied("engineGone"));
            return;
          }
          completion(held->webTunnelAdmissionLocked(capability, host));
        });
      };
}

void BlockingEngine::installTunnelRenewalAuthorizer() {
  tunnelRegistry->setRenewalAuthorizer(
      [weak = weakSelf()](const TunnelRegistry::RenewalQuery &query,
                          std::function<void(TunnelRegistry::RenewalVerdict)> completion) {
        const auto engine = weak.lock();
        if (!engine) {
          completion(TunnelRegistry::RenewalVerdict::deny("engineGone"));
          return;
        }
        engine->queue->async([weak, query, completion = std::move(completion)] {
          const auto held = weak.lock();
          if (!held) {
            completion(TunnelRegistry::RenewalVerdict::deny("engineGone"));
            return;
          }
          const auto authorization = held->webTunnelAuthorizationLocked(
              query.host, held->autoTrackNow(),
              RenewalBinding{query.sessionId, query.policyGeneration});
          completion(authorization.isAuthorized()
                         ? TunnelRegistry::RenewalVerdict::renew()
                         : TunnelRegistry::RenewalVerdict::deny(authorization.reason));
        });
      });
}

} // namespace qm
