#include "daemon/dns/DNSAnswerCache.h"

#include <algorithm>
#include <cmath>

namespace qm {

DNSAnswerCache::DNSAnswerCache(std::function<double()> nowSeconds, std::size_t maxEntries)
    : nowSeconds_(std::move(nowSeconds)), maxEntries_(maxEntries) {}

std::string DNSAnswerCache::keyOf(const std::string &name, std::uint16_t type) {
  return std::to_string(type) + ' ' + DNSResolver::canonicalName(name);
}

std::optional<DNSResolver::FamilyLookup> DNSAnswerCache::find(const std::string &name,
                                                              std::uint16_t type) {
  const double now = nowSeconds_();
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(keyOf(name, type));
  if (found == entries_.end()) {
    return std::nullopt;
  }
  if (found->second.expiresAt <= now) {
    entries_.erase(found);
    return std::nullopt;
  }
  std::optional<std::uint32_t> ttl;
  if (!found->second.result.addresses.empty()) {
    ttl = static_cast<std::uint32_t>(std::ceil(found->second.expiresAt - now));
  }
  return DNSResolver::FamilyLookup{found->second.result, ttl};
}

void DNSAnswerCache::store(const std::string &name, std::uint16_t type,
                           const DNSResolver::FamilyLookup &lookup) {
  if (lookup.result.kind != DNSResolver::FamilyResult::Kind::answered) {
    return;
  }
  double keep = kNoAddressSeconds;
  if (!lookup.result.addresses.empty()) {
    keep = lookup.ttl ? std::min<double>(*lookup.ttl, kMaxSeconds) : 0;
  }
  if (keep <= 0) {
    return;
  }
  const double now = nowSeconds_();
  std::string key = keyOf(name, type);
  std::lock_guard lock(mutex_);
  if (entries_.size() >= maxEntries_ && !entries_.count(key)) {
    dropExpiredLocked(now);
    if (entries_.size() >= maxEntries_) {
      return;
    }
  }
  entries_[std::move(key)] = Entry{lookup.result, now + keep};
}

void DNSAnswerCache::dropExpiredLocked(double now) {
  std::erase_if(entries_, [now](const auto &entry) { return entry.second.expiresAt <= now; });
}

std::size_t DNSAnswerCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

} // namespace qm
