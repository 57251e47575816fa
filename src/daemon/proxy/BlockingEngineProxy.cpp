// The metered proxy's side of the engine.
#include "daemon/core/BlockingEngine.h"

#include <algorithm>

namespace qm {

namespace {

std::vector<std::string> sorted(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return items;
}

} // namespace

void BlockingEngine::invalidateProxyResolverIfSetsChangedLocked() {
  std::vector<std::vector<std::string>> key = {
      sorted(currentState.effectiveHardDomains()),
      sorted(currentState.meteredDomains.value_or(std::vector<std::string>{}))};
  if (proxyResolverSetsKey == key) {
    return;
  }
  proxyResolverSetsKey = std::move(key);
  std::function<void()> invalidate;
  {
    std::lock_guard guard(proxyResolverInvalidateLock);
    invalidate = proxyResolverInvalidate;
  }
  if (invalidate) {
    proxyResolverInvalidationQueue->async(std::move(invalidate));
  }
}

void BlockingEngine::tightenWebPolicyIfHardSetGrewLocked() {
  const auto hard = currentState.effectiveHardDomains();
  const std::set<std::string> now(hard.begin(), hard.end());
  const bool grew = std::any_of(now.begin(), now.end(), [&](const std::string &domain) {
    return hardSetAtLastTighten.count(domain) == 0;
  });
  if (grew) {
    ++policyGeneration;
    publishedPolicyGeneration->store(policyGeneration);
  }
  hardSetAtLastTighten = now;
}

// Does nothing yet: metered domains get their prefixes once the metered proxy
// lands.
void BlockingEngine::refreshMeteredPrefixSet() {}

// Grants nothing yet: mints are deferred only by the metered proxy server.
void BlockingEngine::tryResolvePendingMints() {}

void BlockingEngine::failAllPendingMintsLocked(const std::string &reason) {
  auto pending = std::exchange(pendingMintsByDomain, {});
  for (auto &[domain, mints] : pending) {
    for (auto &mint : mints) {
      if (mint.reply) {
        mint.reply(reason);
      }
    }
  }
}

void BlockingEngine::installProxyResolverInvalidator(std::function<void()> invalidate) {
  std::lock_guard guard(proxyResolverInvalidateLock);
  proxyResolverInvalidate = std::move(invalidate);
}

// Installs nothing yet: the registry holds no tunnel to renew.
void BlockingEngine::installTunnelRenewalAuthorizer() {}

// Binds nothing yet: without the metered proxy server the engine runs as when
// the listener cannot bind (no server, no port).
void BlockingEngine::startMeteredProxy() {}

} // namespace qm
