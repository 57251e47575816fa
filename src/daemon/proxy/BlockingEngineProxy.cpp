// The metered proxy's upkeep in the engine: the policy generation that ends
// tunnels when the hard set grows, the proxy resolver's invalidation, the
// metered address prefixes the content filter reads, and the proxy's start.
#include "daemon/core/BlockingEngine.h"

#include "base/crypto/Sha256.h"

#include "daemon/dns/MeteredPrefixSet.h"
#include "daemon/proxy/MeteredProxyServer.h"
#include "daemon/proxy/ProxyUpstream.h"

#include <limits>

namespace qm {

void BlockingEngine::invalidateProxyResolverIfSetsChangedLocked() {
  {
    // The lock covers just this check and is released before invalidateProxyResolver, which takes
    // it again.
    std::lock_guard guard(proxyResolverInvalidateLock);
    // Before the proxy starts nothing is cached, and changes are not recorded.
    if (!proxyResolverInvalidate) {
      return;
    }
  }
  // In stored order: a reorder is a change too.
  std::string key = proxyResolverSetsKeyLocked();
  // With no key stored yet, the comparison fails and the sets count as changed.
  if (proxyResolverSetsKey == key) {
    return;
  }
  proxyResolverSetsKey = std::move(key);
  invalidateProxyResolver();
}

// Copies the callback under the lock and runs it later on its own queue, so the lock is not held
// during the invalidation and the caller does not wait for it.
void BlockingEngine::invalidateProxyResolver() {
  std::function<void()> invalidate;
  {
    std::lock_guard guard(proxyResolverInvalidateLock);
    invalidate = proxyResolverInvalidate;
  }
  if (invalidate) {
    proxyResolverInvalidationQueue->async(std::move(invalidate));
  }
}

// The list {"ab", "c"} is written as "2", a newline, then "2:ab1:c"; an empty list is "0" and a
// newline. The hard domains come before the tracked ones, so moving a name from one list to the
// other changes the digest.
std::string BlockingEngine::proxyResolverSetsDigest() const {
  // Each name after its length, each list after its count: no two different
  // pairs of lists give the same bytes.
  crypto::Sha256Stream digest;
  std::string piece;
  const auto add = [&](const std::vector<std::string> &list) {
    piece = std::to_string(list.size());
    piece += '\n';
    for (const auto &name : list) {
      piece += std::to_string(name.size());
      piece += ':';
      piece += name;
      // Handing over long lists in pieces limits the buffer to about this size plus one name.
      // Where the pieces are cut does not affect the hash.
      if (piece.size() >= 16384) {
        digest.add(piece);
        piece.clear();
      }
    }
    // Needed for the remainder, because the next call overwrites the buffer.
    digest.add(piece);
  };
  add(currentState.effectiveHardDomains());
  add(currentState.autoTrackDomains);
  return digest.finishHex();
}

// Hashes the lists only when the recorded sources differ or are absent. The caller has to store
// the returned key in proxyResolverSetsKey, as the sources recorded here vouch for that key on the
// next call.
std::string BlockingEngine::proxyResolverSetsKeyLocked() {
  // Called for its effect: it comes before sources() so that the sources belong to the current
  // state.
  webTunnelHardDomains.of(currentState);
  auto sources = webTunnelHardDomains.sources();
  if (proxyResolverSetsKey && sources && sources == proxyResolverSetsSources) {
    return *proxyResolverSetsKey;
  }
  proxyResolverSetsSources = std::move(sources);
  return proxyResolverSetsDigest();
}

void BlockingEngine::tightenWebPolicyIfHardSetGrewLocked() {
  PackedSortedNames current(currentState.effectiveHardDomains());
  // Only an added name counts as growth. From {a, b} to {a} nothing is new, while {a} to {a, c}
  // and {a} to {b} both grow.
  const bool grew = !hardSetAtLastTighten.includes(current);
  // Recorded whoever meters the web, so a later addition is judged against
  // this set.
  hardSetAtLastTighten = std::move(current);
  if (grew && lastWebMeteringOwner == "daemon") {
    ++policyGeneration;
    // The published copy is what publishedGenerationReader loads directly, without going through
    // the engine queue, so it must follow each increment.
    publishedPolicyGeneration->store(policyGeneration);
  }
}

// The reader holds the engine weakly and so does not keep it alive. Once the engine is gone it
// returns the lowest 64-bit value in place of a generation.
std::function<std::int64_t()>
BlockingEngine::publishedGenerationReader(std::weak_ptr<BlockingEngine> engine) {
  return [engine = std::move(engine)] {
    if (const auto live = engine.lock()) {
      return live->publishedPolicyGeneration->load();
    }
    return std::numeric_limits<std::int64_t>::min();
  };
}

// Installed on the engine queue because the stored key is engine state; the lock guards only the
// callback.
void BlockingEngine::installProxyResolverInvalidator(std::function<void()> invalidate) {
  queue->async([weak = weakSelf(), invalidate = std::move(invalidate)]() mutable {
    const auto engine = weak.lock();
    if (!engine) {
      return;
    }
    {
      std::lock_guard guard(engine->proxyResolverInvalidateLock);
      engine->proxyResolverInvalidate = std::move(invalidate);
    }
    // What the resolver may already have cached counts as seen.
    engine->proxyResolverSetsKey = engine->proxyResolverSetsKeyLocked();
  });
}

// Clears the stored prefixes when the daemon does not meter the web or nothing is tracked.
// Otherwise it records the domain names at once, resolves them on the I/O queue, and returns to
// the engine queue to store the addresses.
void BlockingEngine::refreshMeteredPrefixSet() {
  invalidateProxyResolverIfSetsChangedLocked();
  BlockingState &state = currentState;
  const std::vector<std::string> &tracked = state.autoTrackDomains;
  if (lastWebMeteringOwner != "daemon" || tracked.empty()) {
    // Without this check, each refresh in the cleared state would persist and log again.
    const bool anyStored = (state.meteredIPPrefixes && !state.meteredIPPrefixes->empty()) ||
                           state.meteredResolvedByDomain.has_value() ||
                           (state.meteredDomains && !state.meteredDomains->empty());
    if (!anyStored) {
      return;
    }
    state.meteredIPPrefixes = std::vector<std::string>{};
    state.meteredResolvedByDomain.reset();
    state.meteredDomains = std::vector<std::string>{};
    persistState();
    log("MeteredPrefixSet: cleared (domains=" + std::to_string(tracked.size()) + ")");
    return;
  }
  if (state.meteredDomains.value_or(std::vector<std::string>{}) != tracked) {
    state.meteredDomains = tracked;
    persistState();
  }
  // The names and the resolve function are copied into the block, so the lookup touches no engine
  // state while it runs off the engine queue.
  ioQueue->async(
      [weak = weakSelf(), domains = tracked, resolve = environment_.resolution.resolveDomains] {
        auto fresh = resolve(domains);
        const auto engine = weak.lock();
        if (!engine) {
          return;
        }
        // The engine is held weakly again, since it may end between the lookup and this block.
        engine->queue->async([weak, domains, fresh = std::move(fresh)] {
          if (const auto held = weak.lock()) {
            held->storeMeteredResolution(domains, fresh);
          }
        });
      });
}

// Drops an answer that came too late: the owner may have changed, or the tracked domains may
// differ from those resolved. They are compared as sets, so a mere reorder or a duplicate does not
// discard the answer.
void BlockingEngine::storeMeteredResolution(const std::vector<std::string> &domains,
                                            const DomainResolution::Answers &fresh) {
  const std::set<std::string> resolvedSet(domains.begin(), domains.end());
  const std::set<std::string> trackedSet(currentState.autoTrackDomains.begin(),
                                         currentState.autoTrackDomains.end());
  if (lastWebMeteringOwner != "daemon" || resolvedSet != trackedSet) {
    return;
  }
  auto merged = DomainResolution::mergeResolved(
      currentState.meteredResolvedByDomain.value_or(DomainResolution::AddressMap{}), fresh,
      domains);
  auto prefixes = MeteredPrefixSet::collapse(DomainResolution::flatten(merged));
  // Equal results are not persisted again. Missing prefixes count as empty here, but a missing
  // address map differs even from an empty one, so the first result is stored.
  if (currentState.meteredIPPrefixes.value_or(std::vector<std::string>{}) == prefixes &&
      currentState.meteredResolvedByDomain == merged) {
    return;
  }
  // Counted now because the vector is moved away on the next line and the log still needs the
  // number.
  const std::size_t count = prefixes.size();
  currentState.meteredIPPrefixes = std::move(prefixes);
  currentState.meteredResolvedByDomain = std::move(merged);
  persistState();
  log("MeteredPrefixSet: " + std::to_string(count) + " prefix(es) for " +
      std::to_string(domains.size()) + " metered domain(s)");
}

// Without a router (tests) or a listener the daemon runs without a metered
// proxy; nothing retries.
void BlockingEngine::startMeteredProxy() {
  const auto router = environment_.proxyRouter;
  if (!router || !meteredProxyCore) {
    return;
  }
  // The resolver is held weakly, so the installed callback does not keep it alive and does nothing
  // once it is gone.
  installProxyResolverInvalidator([resolver = std::weak_ptr<ProxyResolver>(router->resolver())] {
    if (auto live = resolver.lock()) {
      live->invalidate();
    }
  });
  MeteredProxyServer::Config config;
  config.policyGeneration = publishedGenerationReader(weakSelf());
  config.tunnelAuthorizer = makeTunnelAuthorizer();
  config.upstreamConnector = [router](const std::string &host, std::uint16_t port) {
    return router->connect(host, port);
  };
  config.peerAccount = environment_.proxyPeerAccount;
  config.accountAtSeat = environment_.accountAtSeat;
  config.log = environment_.log;
  auto server = MeteredProxyServer::create(meteredProxyCore, tunnelRegistry, std::move(config));
  const auto port = server->start();
  // A server that got no port is not kept: the local pointer is dropped here and meteredProxyPort
  // stays as it was.
  if (!port) {
    return;
  }
  meteredProxyServer = std::move(server);
  // The port is set on the engine queue, so it becomes visible there some time after this method
  // has returned.
  queue->async([weak = weakSelf(), port] {
    if (auto engine = weak.lock()) {
      engine->meteredProxyPort = *port;
    }
  });
}

} // namespace qm
