// The apply and publish cycle: resolve the hard-blocked domains off the engine
// queue, store the addresses only if no newer apply or remove started
// meanwhile, and save (which publishes filter_state.json first).
#include "daemon/core/BlockingEngine.h"

#include "daemon/dns/FilterStateProjection.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>

namespace qm {

struct BlockingEngine::ApplyRequest {
  std::int64_t generation = 0;
  std::vector<std::string> domains;
  ControlPlaneFloor::Inputs floor;
  std::vector<std::string> priorFloorIPs;
  // 0 for the apply itself; a retry asks only for `retryDomains` of the
  // domains and for the floor hosts it names, and keeps every floor address
  // known before beside the fresh ones.
  int attempt = 0;
  std::optional<std::set<std::string>> retryDomains;
};

struct BlockingEngine::ApplyResult {
  std::int64_t generation = 0;
  int attempt = 0;
  std::vector<std::string> domains;
  DomainResolution::Answers fresh;
  std::vector<std::string> floorIPs;
  std::set<std::string> unsettledDomains;
  std::set<std::string> unsettledFloorHosts;
  std::size_t namesAsked = 0;
};

namespace {

double retryDelaySeconds(int attempt) {
  double delay = BlockingEngine::resolutionRetryFirstSeconds;
  for (int i = 0; i < attempt && delay < BlockingEngine::resolutionRetryCapSeconds; ++i) {
    delay *= 2;
  }
  return std::min(delay, BlockingEngine::resolutionRetryCapSeconds);
}

// A few of the names, escaped, for a line that must stay short.
std::string someNames(const std::set<std::string> &domains, const std::set<std::string> &floor) {
  constexpr std::size_t shown = 5;
  std::string text;
  std::size_t count = 0;
  for (const auto *names : {&domains, &floor}) {
    for (const auto &name : *names) {
      if (count < shown) {
        text += (count == 0 ? "" : ", ") + log::escapeOutside(name);
      }
      ++count;
    }
  }
  if (count > shown) {
    text += ", and " + std::to_string(count - shown) + " more";
  }
  return text;
}

} // namespace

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
  ApplyResult result;
  result.generation = request.generation;
  result.attempt = request.attempt;
  std::vector<std::string> asked;
  if (request.retryDomains) {
    asked.assign(request.retryDomains->begin(), request.retryDomains->end());
  } else {
    asked = request.domains;
  }
  if (!asked.empty()) {
    result.fresh = environment_.resolution.resolveDomains(asked);
  }
  result.unsettledDomains = DomainResolution::unsettledNames(result.fresh, asked);
  result.namesAsked = asked.size() + request.floor.hosts.size();
  if (!request.floor.hosts.empty()) {
    auto floor = environment_.resolution.resolveFloorIPs(request.floor, request.priorFloorIPs);
    result.floorIPs = std::move(floor.ips);
    result.unsettledFloorHosts = std::move(floor.unsettled);
    if (request.retryDomains) {
      // Only some hosts were asked: the others' addresses stay.
      std::set<std::string> kept(result.floorIPs.begin(), result.floorIPs.end());
      kept.insert(request.priorFloorIPs.begin(), request.priorFloorIPs.end());
      result.floorIPs.assign(kept.begin(), kept.end());
    }
  }
  result.domains = std::move(request.domains);
  queue->async([weak = weakSelf(), result = std::move(result)]() mutable {
    if (auto engine = weak.lock()) {
      engine->storeResolution(std::move(result));
    }
  });
}

void BlockingEngine::storeResolution(ApplyResult result) {
  if (result.generation != blockGeneration || !currentState.hasEffectiveHardDomains()) {
    log("applyBlocking: superseded resolution (gen " + std::to_string(result.generation) +
        "), skipping state write");
    return;
  }
  const bool unsettled = !result.unsettledDomains.empty() || !result.unsettledFloorHosts.empty();
  if (unsettled) {
    reportUnsettledResolution(result, retryDelaySeconds(result.attempt));
  } else if (result.attempt > 0) {
    log("ENFORCEMENT-HEALTH: resolution complete again (gen " + std::to_string(result.generation) +
        ", after " + std::to_string(result.attempt) + " more tries)");
  }
  // A retry that learnt no address has nothing new to save: while a
  // resolver stays silent, the files are not rewritten at every try.
  const bool learnt =
      result.attempt == 0 ||
      std::any_of(result.fresh.begin(), result.fresh.end(),
                  [](const auto &entry) { return !entry.second.ips.empty(); }) ||
      (!result.floorIPs.empty() && currentState.resolvedFloorIPs != result.floorIPs);
  // The save builds the files' texts of thousands of names: not on top of the
  // batch's names and answers, which are gone by then.
  storeResolvedAddresses(std::move(result.domains), std::move(result.fresh));
  if (!result.floorIPs.empty()) {
    currentState.resolvedFloorIPs = std::move(result.floorIPs);
  }
  if (learnt) {
    persistState();
  }
  if (unsettled) {
    queue->asyncAfter(retryDelaySeconds(result.attempt),
                      [weak = weakSelf(), generation = result.generation, attempt = result.attempt,
                       domains = std::move(result.unsettledDomains),
                       floor = std::move(result.unsettledFloorHosts)]() mutable {
                        if (auto engine = weak.lock()) {
                          engine->retryUnsettledResolution(generation, attempt + 1,
                                                           std::move(domains), std::move(floor));
                        }
                      });
  }
}

void BlockingEngine::reportUnsettledResolution(const ApplyResult &result, double retryInSeconds) {
  // A name left unanswered (its resolver silent, the machine out of ports
  // or threads) keeps only the addresses known before: a site that moved
  // or is new stays reachable until it is answered, so it is a failure of
  // enforcement until then, not a routine DNS miss.
  const std::size_t count = result.unsettledDomains.size() + result.unsettledFloorHosts.size();
  char delay[32];
  std::snprintf(delay, sizeof delay, "%.0f", retryInSeconds);
  log("ENFORCEMENT-HEALTH: resolution INCOMPLETE (gen " + std::to_string(result.generation) +
      "): " + std::to_string(count) + " of " + std::to_string(result.namesAsked) +
      " names unanswered (" + someNames(result.unsettledDomains, result.unsettledFloorHosts) +
      "); their addresses known before are kept; asking again in " + delay + " s");
}

void BlockingEngine::retryUnsettledResolution(std::int64_t generation, int attempt,
                                              std::set<std::string> domains,
                                              std::set<std::string> floorHosts) {
  // A newer apply resolves every name itself; a remove wants none.
  if (generation != blockGeneration || !currentState.hasEffectiveHardDomains() || removalInert ||
      accountDeletionLatched()) {
    return;
  }
  ApplyRequest request;
  request.generation = generation;
  request.attempt = attempt;
  request.domains = currentState.effectiveHardDomains();
  request.retryDomains = std::move(domains);
  request.floor.hosts = std::move(floorHosts);
  request.priorFloorIPs = currentState.resolvedFloorIPs.value_or(std::vector<std::string>{});
  ioQueue->async([weak = weakSelf(), request = std::move(request)]() mutable {
    if (auto engine = weak.lock()) {
      engine->resolveForApply(std::move(request));
    }
  });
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
