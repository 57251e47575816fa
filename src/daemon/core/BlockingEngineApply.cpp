// The apply and publish cycle: resolve the hard-blocked domains off the engine
// queue, store the addresses only if no newer apply or remove started
// meanwhile, and save (which publishes filter_state.json first).
#include "daemon/core/BlockingEngine.h"

#include "daemon/dns/FilterStateProjection.h"

namespace qm {

struct BlockingEngine::ApplyRequest {
  std::int64_t generation = 0;
  std::vector<std::string> domains;
  ControlPlaneFloor::Inputs floor;
  std::vector<std::string> priorFloorIPs;
};

void BlockingEngine::noteListChangeForProxy() {
  invalidateProxyResolverIfSetsChangedLocked();
  tightenWebPolicyIfHardSetGrewLocked();
}

void BlockingEngine::removeBlocking() {
  noteListChangeForProxy();
  // An apply still resolving must not store its result after this.
  ++blockGeneration;
  currentState.resolvedIPs.clear();
  currentState.resolvedIPsByDomain.reset();
  persistState();
}

void BlockingEngine::applyBlocking() {
  noteListChangeForProxy();
  if (accountDeletionLatched()) {
    log("applyBlocking: account confirmed deleted → refusing to apply");
    return;
  }
  if (removalInert) {
    log("applyBlocking: removal committed → refusing to apply");
    return;
  }
  ApplyRequest request;
  request.generation = ++blockGeneration;
  request.domains = currentState.effectiveHardDomains();
  request.floor = ControlPlaneFloor::inputs(currentState.apiBaseUrl,
                                            ControlPlaneFloor::beaconEndpoints(environment_.mode),
                                            environment_.mode);
  request.priorFloorIPs = currentState.resolvedFloorIPs.value_or(std::vector<std::string>{});
  ioQueue->async([weak = weakSelf(), request = std::move(request)]() mutable {
    if (auto engine = weak.lock()) {
      engine->resolveForApply(std::move(request));
    }
  });
}

void BlockingEngine::resolveForApply(ApplyRequest request) {
  // Skips the DNS work of an apply that was superseded while it waited.
  // Both are routine: applies come in bursts, and a policy may list no hard
  // domain. The line says which, not that something failed.
  const auto [superseded, nothingToResolve] = queue->syncValue([&] {
    return std::pair{request.generation != blockGeneration,
                     !currentState.hasEffectiveHardDomains()};
  });
  if (superseded) {
    log("applyBlocking: gen " + std::to_string(request.generation) +
        " superseded before resolving; the newer apply resolves in its place");
    return;
  }
  if (nothingToResolve) {
    log("applyBlocking: gen " + std::to_string(request.generation) +
        " lists no hard domain; nothing to resolve or store");
    return;
  }
  auto fresh = environment_.resolution.resolveDomains(request.domains);
  auto floorIPs = environment_.resolution.resolveFloorIPs(request.floor, request.priorFloorIPs);
  queue->async([weak = weakSelf(), generation = request.generation,
                domains = std::move(request.domains), fresh = std::move(fresh),
                floorIPs = std::move(floorIPs)]() mutable {
    if (auto engine = weak.lock()) {
      engine->storeResolution(generation, std::move(domains), std::move(fresh),
                              std::move(floorIPs));
    }
  });
}

void BlockingEngine::storeResolution(std::int64_t generation, std::vector<std::string> domains,
                                     DomainResolution::Answers fresh,
                                     std::vector<std::string> floorIPs) {
  if (generation != blockGeneration || !currentState.hasEffectiveHardDomains()) {
    log("applyBlocking: superseded resolution (gen " + std::to_string(generation) +
        "), skipping state write");
    return;
  }
  // The save builds the files' texts of thousands of names: not on top of the
  // batch's names and answers, which are gone by then.
  storeResolvedAddresses(std::move(domains), std::move(fresh));
  if (!floorIPs.empty()) {
    currentState.resolvedFloorIPs = std::move(floorIPs);
  }
  persistState();
}

void BlockingEngine::storeResolvedAddresses(std::vector<std::string> domains,
                                            DomainResolution::Answers fresh) {
  // The addresses stored are still those the apply started from: every other
  // change of them moves the generation on. So they are merged here, in
  // place, instead of a copy of thousands of entries travelling along. A
  // resolution of a non-empty list that found no address at all keeps the
  // last good addresses rather than unblocking everything.
  static const DomainResolution::AddressMap noAddresses;
  auto &stored = currentState.resolvedIPsByDomain;
  if (domains.empty() ||
      DomainResolution::mergeFindsAnAddress(stored ? *stored : noAddresses, fresh, domains)) {
    auto &byDomain = stored ? *stored : stored.emplace();
    DomainResolution::mergeResolvedInto(byDomain, fresh, domains);
    currentState.resolvedIPs = DomainResolution::flatten(byDomain);
  }
}

void BlockingEngine::projectFilterState() {
  if (removalInert) {
    log("projectFilterState: removal committed → not projecting state.json over the EMPTY "
        "terminal filter state");
    return;
  }
  // Read where it is, on the engine queue: a copy of the state would be
  // thousands of names more at start-up, left behind as holes in the heap.
  FilterStateProjection::writeFilterState(currentState, environment_.statePath,
                                          *environment_.publisher);
}

} // namespace qm
