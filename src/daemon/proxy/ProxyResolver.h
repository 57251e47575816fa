#pragma once

#include "base/log/LogLine.h"
#include "daemon/dns/DNSResolver.h"
#include "daemon/proxy/HostsFileCache.h"
#include "daemon/proxy/PublicAddress.h"
#include "daemon/proxy/ResolverSelectionCache.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace qm {

// The outcome of resolving a CONNECT destination.
struct ProxyResolution {
  enum class Kind {
    resolved,  // `addresses`: non-empty, every one passing the address test
    nxdomain,  // `detail`: the name's resolver is unusable
    unresolved // no usable answer within the deadline
  };
  Kind kind = Kind::unresolved;
  std::vector<std::string> addresses;
  std::string detail;

  bool operator==(const ProxyResolution &) const = default;
  static ProxyResolution resolved(std::vector<std::string> addresses) {
    return {Kind::resolved, std::move(addresses), {}};
  }
  static ProxyResolution nxdomain(std::string detail) {
    return {Kind::nxdomain, {}, std::move(detail)};
  }
  static ProxyResolution unresolved() { return {}; }
};

// The metered proxy's own name resolver: the hosts file, then the system's
// DNS configuration through the daemon's DNS client, never the C library. An
// answer holding any address that fails the address test is refused whole.
// Answers are cached per selection generation, so a DNS change never serves an
// answer from the old configuration; a lookup overtaken by a change starts over
// once. Thread-safe; no lock is held during a lookup.
class ProxyResolver {
public:
  struct Env {
    DNSResolver::Exchange exchange = DNSResolver::realExchange;
    // Seconds on the uptime clock, for cache lifetimes.
    std::function<double()> now;
    double deadlineSeconds = 3.0;
    std::size_t maxCacheEntries = 1024;
    std::vector<DNSServer> publicFallback = DNSServer::publicFallback();
    AddressPredicate isPublic = isPublicSockaddr;
    log::Sink log = log::stderrSink();
  };

  static constexpr double minTTL = 15;
  static constexpr double maxTTL = 300;
  static constexpr double fallbackReserveSeconds = 1.5;

  ProxyResolver(std::shared_ptr<ResolverSelectionCache> selections,
                std::shared_ptr<HostsFileCache> hosts, Env env);

  ProxyResolution resolve(const std::string &host);
  // Marks the selection dirty, the hosts file unparsed and the cache empty.
  void invalidate();

  std::size_t cachedNames() const;

private:
  struct CacheEntry {
    std::vector<std::string> ips;
    double expires = 0;
    std::int64_t generation = 0;
  };

  ProxyResolution resolveOnce(const std::string &name, const ResolverSelection &selection,
                              std::int64_t generation, DNSResolver::Deadline deadline);
  DNSResolver::Answer lookup(const std::string &name, const ResolverSelection::Choice &choice,
                             DNSResolver::Deadline deadline, std::string &nxdomainDetail) const;
  void evictLocked(double now);

  std::shared_ptr<ResolverSelectionCache> selections_;
  std::shared_ptr<HostsFileCache> hosts_;
  Env env_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, CacheEntry> cache_;
  std::int64_t cacheGeneration_ = -1;
};

} // namespace qm
