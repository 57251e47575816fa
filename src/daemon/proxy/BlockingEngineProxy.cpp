// The metered proxy's side of the engine.
#include "daemon/core/BlockingEngine.h"

#include "daemon/proxy/MeteredProxyServer.h"
#include "daemon/proxy/ProxyUpstream.h"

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

void BlockingEngine::failPendingMintsLocked(const std::string &domain, const std::string &reason) {
  const auto found = pendingMintsByDomain.find(domain);
  if (found == pendingMintsByDomain.end()) {
    return;
  }
  auto mints = std::move(found->second);
  pendingMintsByDomain.erase(found);
  for (auto &mint : mints) {
    if (mint.reply) {
      mint.reply(reason);
    }
  }
}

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

// Without a router (tests) or a listener the daemon runs without a metered
// proxy; nothing retries. Until the engine's admission lands the server has no
// authorizer, so every capability is challenged again.
void BlockingEngine::startMeteredProxy() {
  const auto router = environment_.proxyRouter;
  if (!router || !meteredProxyCore) {
    return;
  }
  installProxyResolverInvalidator([resolver = std::weak_ptr<ProxyResolver>(router->resolver())] {
    if (auto live = resolver.lock()) {
      live->invalidate();
    }
  });
  MeteredProxyServer::Config config;
  config.policyGeneration = [published = publishedPolicyGeneration] { return published->load(); };
  config.upstreamConnector = [router](const std::string &host, std::uint16_t port) {
    return router->connect(host, port);
  };
  config.log = environment_.log;
  auto server = MeteredProxyServer::create(meteredProxyCore, tunnelRegistry, std::move(config));
  const auto port = server->start();
  if (!port) {
    return;
  }
  meteredProxyServer = std::move(server);
  queue->async([weak = weakSelf(), port] {
    if (auto engine = weak.lock()) {
      engine->meteredProxyPort = *port;
    }
  });
}

} // namespace qm
