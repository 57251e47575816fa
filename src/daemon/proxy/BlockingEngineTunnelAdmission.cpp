// Metered tunnels in the engine: one ordered list of conditions decides both
// the admission of a CONNECT that presents a capability and every renewal of
// a live tunnel.
#include "daemon/core/BlockingEngine.h"

namespace qm {

// A conjunct without a case here counts as not holding, so one added to the renewal loop but not
// to this switch would refuse the renewals that reach it. The sensor case needs a domain as well:
// a session without one fails before the set is consulted.
bool BlockingEngine::webConjunctHoldsLocked(WebAuthConjunct conjunct,
                                            const std::optional<std::string> &domain) {
  switch (conjunct) {
  case WebAuthConjunct::sensor:
    return domain && effectiveOpenMeteredParents().contains(*domain);
  case WebAuthConjunct::beaconRelease:
    return !beaconReleaseActive;
  default:
    return false;
  }
}

// Copies what a decision reads into one value. Both the decisions on the queue and the published
// record are built here, so a field that a condition starts to read has to be filled in here to
// reach either path.
WebTunnelAdmissionRecord BlockingEngine::webTunnelAdmissionRecordLocked() {
  WebTunnelAdmissionRecord record;
  record.accountDeleted = currentState.accountDeletedAt.has_value();
  record.webMeteringOwner = lastWebMeteringOwner;
  record.syncedUserId = syncedUserId;
  record.shouldBlock = currentState.shouldBlock;
  record.coinsEnabled = currentState.coinsEnabled;
  record.storedEnergy = currentState.energy;
  record.energyFormula = currentFormula;
  record.energyAnchor = energyAnchor;
  record.hardDomains = webTunnelHardDomains.of(currentState);
  record.meteredShouldServe = lastMeteredShouldServe;
  // An absent session list becomes an empty one, so the record does not tell the two apart.
  record.webSessions = currentState.webSessions.value_or(std::vector<WebAutoTrackSessionState>{});
  record.leasedSessionIds = syncedWebLeaseIds;
  record.lastLeaseIngestAt = lastLeaseIngestAt;
  // Filled by position: policy, identity, hard deny. A reordering of the struct's members would
  // swap counters without a type error if they share a type.
  record.generations = {policyGeneration, identityGeneration, webHardDenyGeneration};
  // Just the session ids go into the record; the generations of each fence stay in the engine's
  // map, where a renewal compares them.
  for (const auto &fenced : webTunnelFenceBySession) {
    record.fencedSessionIds.insert(fenced.first);
  }
  return record;
}

// Replaces the record only when its content differs, so a task that changed nothing leaves readers
// the same object. The store goes into the shared holder that the authorizers captured; swapping
// the holder itself would leave them reading the old one. A reader still deciding on the previous
// record keeps it alive through its own pointer.
void BlockingEngine::publishWebTunnelAdmissionRecordLocked() {
  auto record = webTunnelAdmissionRecordLocked();
  const auto published = publishedWebTunnelAdmissionRecord->load();
  if (!published || *published != record) {
    publishedWebTunnelAdmissionRecord->store(
        std::make_shared<const WebTunnelAdmissionRecord>(std::move(record)));
  }
}

// The conditions shared with admission come first. A call without a renewal binding ends there,
// while a renewal must also match the generations its tunnel was admitted under and pass the two
// live conjuncts.
BlockingEngine::WebTunnelAuthorization
BlockingEngine::webTunnelAuthorizationLocked(const std::optional<std::string> &host, double now,
                                             const std::optional<RenewalBinding> &renewal) {
  const auto authorization =
      authorizeWebTunnel(webTunnelAdmissionRecordLocked(), {clock->monotonicSeconds(), now}, host,
                         renewal ? std::optional(renewal->sessionId) : std::nullopt);
  if (!authorization.isAuthorized() || !renewal) {
    return authorization;
  }
  // The binding carries the policy generation handed out at admission. A tunnel admitted at 7 is
  // denied once the engine stands at 8, even if the new policy would still admit its host.
  if (policyGeneration != renewal->policyGeneration) {
    return WebTunnelAuthorization::denied("policyGeneration");
  }
  // A missing fence is refused just like one from another identity, so an admission has to get its
  // fence onto the queue ahead of the first renewal.
  const auto fence = webTunnelFenceBySession.find(authorization.session->sessionId);
  if (fence == webTunnelFenceBySession.end() || fence->second.first != identityGeneration) {
    return WebTunnelAuthorization::denied("identityGeneration");
  }
  if (fence->second.second != webHardDenyGeneration) {
    return WebTunnelAuthorization::denied("hardDenyGeneration");
  }
  // Checked in this order, so when both fail the reason given is the one for beaconRelease.
  for (const auto conjunct : {WebAuthConjunct::beaconRelease, WebAuthConjunct::sensor}) {
    if (!webConjunctHoldsLocked(conjunct, authorization.session->domain)) {
      return WebTunnelAuthorization::denied(webAuthConjunctName(conjunct));
    }
  }
  return authorization;
}

// The first fence of a session stays: try_emplace leaves an existing entry alone. If a session is
// fenced at identity 3 and admitted again at 4, the entry still says 3 and its renewals are denied
// until the entry is removed.
void BlockingEngine::fenceWebTunnelSessionLocked(const std::string &sessionId,
                                                 const WebTunnelGenerations &generations) {
  webTunnelFenceBySession.try_emplace(sessionId, generations.identity, generations.hardDeny);
}

// Decision, fence and returned policy generation come from one record, so the tunnel is bound to
// exactly the state it was judged by.
MeteredProxyServer::TunnelAdmission
BlockingEngine::webTunnelAdmissionLocked(const MeteredProxyCore::Capability &capability,
                                         const std::string &host) {
  const auto record = webTunnelAdmissionRecordLocked();
  const auto authorization =
      admitWebTunnel(record, {clock->monotonicSeconds(), autoTrackNow()}, capability, host);
  if (!authorization.isAuthorized()) {
    return MeteredProxyServer::TunnelAdmission::denied(authorization.reason);
  }
  fenceWebTunnelSessionLocked(authorization.session->sessionId, record.generations);
  return MeteredProxyServer::TunnelAdmission::authorized(authorization.session->sessionId,
                                                         record.generations.policy);
}

MeteredProxyServer::TunnelAuthorizer BlockingEngine::makeTunnelAuthorizer() {
  // The decision runs on the proxy's (urgent) thread against the record the
  // engine published after its last task: the admission is ordered as if it
  // had run on the engine queue just after that task. The fence is stored with
  // the record's generations, so a tunnel admitted just before an identity
  // change or a web hard deny reached the record is refused at its renewal,
  // as one admitted on the queue just before the change would be. A session
  // already fenced keeps its fence, so its admissions post nothing.
  return [weak = weakSelf(), published = publishedWebTunnelAdmissionRecord, clock = clock,
          queue = queue](const MeteredProxyCore::Capability &capability, const std::string &host,
                         std::function<void(MeteredProxyServer::TunnelAdmission)> completion) {
    // Loaded once: the decision, the fence and the policy generation below must agree, even if the
    // engine publishes a newer record meanwhile.
    const auto record = published->load();
    if (weak.expired() || !record) {
      completion(MeteredProxyServer::TunnelAdmission::denied("engineGone"));
      return;
    }
    const auto authorization =
        admitWebTunnel(*record, record->instantAt(clock->monotonicSeconds(), clock->wallSeconds()),
                       capability, host);
    if (!authorization.isAuthorized()) {
      completion(MeteredProxyServer::TunnelAdmission::denied(authorization.reason));
      return;
    }
    const std::string sessionId = authorization.session->sessionId;
    if (!record->fencedSessionIds.contains(sessionId)) {
      // Posted before the completion runs, so on the serial queue the fence lands ahead of a
      // renewal that the completed admission leads to.
      queue->async([weak, sessionId, generations = record->generations] {
        if (const auto engine = weak.lock()) {
          engine->fenceWebTunnelSessionLocked(sessionId, generations);
        }
      });
    }
    completion(
        MeteredProxyServer::TunnelAdmission::authorized(sessionId, record->generations.policy));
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
        // The queued task takes the weak pointer again instead of the strong one, so a waiting
        // renewal does not keep the engine alive. Each path answers the completion once, with a
        // denial if the engine has gone.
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
