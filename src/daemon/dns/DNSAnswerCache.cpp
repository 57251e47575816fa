/*
 * Keeps DNS answers in one mutex-guarded map, keyed by canonical name, with a slot for each
 * address family. A store turns the TTL into an absolute expiry, and a find turns that back into
 * the seconds left. No timer runs: an expired family goes when a find meets it or when a store
 * finds the cache full. `held_` counts held families, not names, so code that sets or clears a
 * `held` flag must adjust it under the lock.
 */
#include "daemon/dns/DNSAnswerCache.h"

#include <algorithm>
#include <cmath>

namespace qm {

namespace {

// A NUL inside an address would split it in two on unpacking, so such a list gives nothing and is
// not kept.
std::optional<std::string> packed(const std::vector<std::string> &addresses) {
  std::string text;
  for (const auto &address : addresses) {
    if (address.find('\0') != std::string::npos) {
      return std::nullopt;
    }
    text.append(address).push_back('\0');
  }
  return text;
}

std::vector<std::string> unpacked(const std::string &text) {
  std::vector<std::string> addresses;
  for (std::size_t start = 0; start < text.size();) {
    // The closing NUL of each address is essential: without it `npos + 1` would wrap to 0 and the
    // loop would start over.
    const std::size_t end = text.find('\0', start);
    addresses.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return addresses;
}

} // namespace

DNSAnswerCache::DNSAnswerCache(std::function<double()> nowSeconds, std::size_t maxEntries)
    : nowSeconds_(std::move(nowSeconds)), maxEntries_(maxEntries) {}

std::optional<std::size_t> DNSAnswerCache::slotOf(std::uint16_t type) {
  if (type == DNSResolver::kTypeA) {
    return 0;
  }
  if (type == DNSResolver::kTypeAAAA) {
    return 1;
  }
  return std::nullopt;
}

// Call with `mutex_` held. The entry is erased once neither family is held, so references into it
// may dangle afterwards.
void DNSAnswerCache::release(std::unordered_map<std::string, Families>::iterator entry,
                             std::size_t slot) {
  entry->second[slot] = Family{};
  --held_;
  if (std::none_of(entry->second.begin(), entry->second.end(),
                   [](const Family &family) { return family.held; })) {
    entries_.erase(entry);
  }
}

std::optional<DNSResolver::FamilyLookup> DNSAnswerCache::find(const std::string &name,
                                                              std::uint16_t type) {
  const auto slot = slotOf(type);
  if (!slot) {
    return std::nullopt;
  }
  const double now = nowSeconds_();
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(DNSResolver::canonicalName(name));
  if (found == entries_.end() || !found->second[*slot].held) {
    return std::nullopt;
  }
  const Family &family = found->second[*slot];
  if (family.expiresAt <= now) {
    release(found, *slot);
    return std::nullopt;
  }
  std::optional<std::uint32_t> ttl;
  if (!family.packedAddresses.empty()) {
    // Rounded up so that a live answer never reports 0: with 0.4 s left the TTL is 1.
    ttl = static_cast<std::uint32_t>(std::ceil(family.expiresAt - now));
  }
  return DNSResolver::FamilyLookup{
      DNSResolver::FamilyResult::answered(unpacked(family.packedAddresses), family.nxdomain), ttl};
}

void DNSAnswerCache::store(const std::string &name, std::uint16_t type,
                           const DNSResolver::FamilyLookup &lookup) {
  const auto slot = slotOf(type);
  if (!slot || lookup.result.kind != DNSResolver::FamilyResult::Kind::answered) {
    return;
  }
  double keep = kNoAddressSeconds;
  if (!lookup.result.addresses.empty()) {
    // A TTL of 86,400 is cut to 3,600; addresses without a TTL get 0 and are refused below.
    keep = lookup.ttl ? std::min<double>(*lookup.ttl, kMaxSeconds) : 0;
  }
  auto addresses = packed(lookup.result.addresses);
  if (keep <= 0 || !addresses) {
    return;
  }
  const double now = nowSeconds_();
  std::string key = DNSResolver::canonicalName(name);
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  const bool held = found != entries_.end() && found->second[*slot].held;
  // Renewing a held family adds nothing to the count, so it needs no free room.
  if (held_ >= maxEntries_ && !held) {
    dropExpiredLocked(now);
    if (held_ >= maxEntries_) {
      return;
    }
    // The sweep may have erased this name's entry, so the old iterator can't be used.
    found = entries_.find(key);
  }
  if (found == entries_.end()) {
    found = entries_.try_emplace(std::move(key)).first;
  }
  Family &family = found->second[*slot];
  if (!family.held) {
    ++held_;
  }
  family = Family{std::move(*addresses), now + keep, true, lookup.result.nxdomain};
}

// Call with `mutex_` held; it walks the whole map.
void DNSAnswerCache::dropExpiredLocked(double now) {
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    std::size_t left = 0;
    for (Family &family : entry->second) {
      if (family.held && family.expiresAt <= now) {
        family = Family{};
        --held_;
      }
      left += family.held ? 1 : 0;
    }
    entry = left == 0 ? entries_.erase(entry) : std::next(entry);
  }
}

std::size_t DNSAnswerCache::size() const {
  std::lock_guard lock(mutex_);
  return held_;
}

} // namespace qm
