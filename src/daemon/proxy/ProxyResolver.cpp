#include "daemon/proxy/ProxyResolver.h"

#include <algorithm>
#include <chrono>

namespace qm {

ProxyResolver::ProxyResolver(std::shared_ptr<ResolverSelectionCache> selections,
                             std::shared_ptr<HostsFileCache> hosts, Env env)
    : selections_(std::move(selections)), hosts_(std::move(hosts)), env_(std::move(env)) {}

ProxyResolution ProxyResolver::resolve(const std::string &host) {
  const auto deadline =
      DNSResolver::Clock::now() + std::chrono::duration_cast<DNSResolver::Clock::duration>(
                                      std::chrono::duration<double>(env_.deadlineSeconds));
  const std::string name = DNSResolver::canonicalName(host);
  if (name.empty()) {
    return ProxyResolution::unresolved();
  }
  if (auto listed = hosts_->addresses(name); !listed.empty()) {
    return ProxyResolution::resolved(std::move(listed));
  }
  const std::string overtaken = "MeteredProxy: " + log::escapeOutside(name) +
                                " resolution overtaken by a DNS change; re-resolving under the "
                                "new selection";
  auto [selection, generation] = selections_->current();
  auto result = resolveOnce(name, selection, generation, deadline);
  if (!selections_->movedSince(generation)) {
    return result;
  }
  env_.log(overtaken);
  auto [again, secondGeneration] = selections_->current();
  result = resolveOnce(name, again, secondGeneration, deadline);
  if (selections_->movedSince(secondGeneration)) {
    env_.log(overtaken);
    return ProxyResolution::unresolved();
  }
  return result;
}

ProxyResolution ProxyResolver::resolveOnce(const std::string &name,
                                           const ResolverSelection &selection,
                                           std::int64_t generation,
                                           DNSResolver::Deadline deadline) {
  const double t0 = env_.now();
  {
    std::lock_guard guard(lock_);
    if (cacheGeneration_ < generation) {
      cache_.clear();
      cacheGeneration_ = generation;
    }
    const auto found = cache_.find(name);
    if (found != cache_.end() && found->second.generation == generation &&
        found->second.expires > t0) {
      return ProxyResolution::resolved(found->second.ips);
    }
  }
  if (DNSResolver::Clock::now() >= deadline) {
    return ProxyResolution::unresolved();
  }
  std::string nxdomainDetail;
  const auto answer =
      lookup(name, selection.choose(name, ResolverSelection::Policy::reportUntrusted), deadline,
             nxdomainDetail);
  if (!nxdomainDetail.empty()) {
    return ProxyResolution::nxdomain(nxdomainDetail);
  }
  if (answer.ips.empty()) {
    return ProxyResolution::unresolved();
  }
  for (const auto &ip : answer.ips) {
    const auto address = DNSResolver::socketAddress(DNSServer{ip, 0, std::nullopt});
    if (!address ||
        !env_.isPublic(reinterpret_cast<const sockaddr *>(&address->storage), address->length)) {
      env_.log("MeteredProxy: " + log::escapeOutside(name) + " resolved to a non-public address " +
               log::escapeOutside(ip) + "; refusing the destination (fail closed)");
      return ProxyResolution::unresolved();
    }
  }
  const double ttl = std::clamp(static_cast<double>(answer.ttl.value_or(0)), minTTL, maxTTL);
  std::lock_guard guard(lock_);
  if (cacheGeneration_ == generation) {
    if (cache_.find(name) == cache_.end() && cache_.size() >= env_.maxCacheEntries) {
      evictLocked(t0);
    }
    cache_[name] = CacheEntry{answer.ips, t0 + ttl, generation};
  }
  return ProxyResolution::resolved(answer.ips);
}

DNSResolver::Answer ProxyResolver::lookup(const std::string &name,
                                          const ResolverSelection::Choice &choice,
                                          DNSResolver::Deadline deadline,
                                          std::string &nxdomainDetail) const {
  using Kind = ResolverSelection::Choice::Kind;
  switch (choice.kind) {
  case Kind::useServers:
    if (choice.source.kind == SelectableResolver::Source::Kind::global) {
      const auto system = DNSResolver::lookup(
          name, choice.servers, DNSResolver::reserving(fallbackReserveSeconds, deadline), true,
          env_.exchange);
      if (system.responded) {
        return system;
      }
      return DNSResolver::lookup(name, env_.publicFallback, deadline, false, env_.exchange);
    }
    return DNSResolver::lookup(name, choice.servers, deadline, false, env_.exchange);
  case Kind::fallbackToPublic:
    return DNSResolver::lookup(name, env_.publicFallback, deadline, false, env_.exchange);
  case Kind::unknownFile:
    nxdomainDetail = "unknown resolver file " + choice.fileName;
    return {};
  case Kind::sinkhole:
    nxdomainDetail = "sinkhole body at " + choice.fileName;
    return {};
  }
  return {};
}

void ProxyResolver::evictLocked(double now) {
  std::erase_if(cache_, [now](const auto &item) { return item.second.expires <= now; });
  while (!cache_.empty() && cache_.size() >= env_.maxCacheEntries) {
    const auto earliest =
        std::min_element(cache_.begin(), cache_.end(), [](const auto &a, const auto &b) {
          return a.second.expires < b.second.expires;
        });
    cache_.erase(earliest);
  }
}

void ProxyResolver::invalidate() {
  selections_->markDirty();
  hosts_->forget();
  std::lock_guard guard(lock_);
  cache_.clear();
  cacheGeneration_ = -1;
}

std::size_t ProxyResolver::cachedNames() const {
  std::lock_guard guard(lock_);
  return cache_.size();
}

} // namespace qm
