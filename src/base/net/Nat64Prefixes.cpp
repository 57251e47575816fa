/*
 * Holds the NAT64 prefixes known so far and reads out of an IPv6 address the IPv4 addresses it may
 * stand for. Each teller, the resolver or a router, has its own bounded list, changed only under
 * addLock_. After a change the lists are merged into a new constant vector that replaces the one
 * in prefixes_. Readers load that pointer without the lock and work on one snapshot throughout.
 */
#include "base/net/Nat64Prefixes.h"

#include "base/net/ConnectableAddress.h"

#include <algorithm>
#include <arpa/inet.h>

namespace qm::net {

namespace {

// How many prefixes at the front of the list belong to no teller. It must match what the
// constructor puts there, since publishLocked carries over exactly that many.
constexpr std::size_t alwaysHeld = 2;

// A network may take a prefix of any length inside the local-use block: an
// address under it is judged at every embedding a longer prefix allows.
constexpr int longerLengths[] = {48, 56, 64, 96};

void addOnce(std::vector<std::string> &out, const IPv4Bytes &embedded) {
  std::string text = ipv4Text(embedded);
  // No gateway reaches an address nobody can connect to (the zero runs of
  // most IPv6 addresses spell 0.0.0.0): the flow is not judged as one.
  if (!isConnectable(text)) {
    return;
  }
  if (std::find(out.begin(), out.end(), text) == out.end()) {
    out.push_back(std::move(text));
  }
}

} // namespace

std::string Nat64Prefixes::Router::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, address.data(), buffer, sizeof buffer);
  return std::string(buffer) + " on link " + std::to_string(link);
}

Nat64Prefixes::Nat64Prefixes()
    : prefixes_(std::make_shared<const std::vector<Nat64Prefix>>(
          std::vector<Nat64Prefix>{wellKnownNat64Prefix(), localUseNat64Prefix()})) {}

Nat64Prefixes::Added Nat64Prefixes::add(const std::vector<Nat64Prefix> &found) {
  std::lock_guard lock(addLock_);
  return addTo(resolver_, found);
}

// A known router adds to its own list, and a new one gets a list while there are fewer than
// maxRouters. Otherwise nothing is stored and routersFull tells the caller why.
Nat64Prefixes::Added Nat64Prefixes::add(const std::vector<Nat64Prefix> &found,
                                        const Router &router) {
  std::lock_guard lock(addLock_);
  const auto known = std::find_if(routers_.begin(), routers_.end(),
                                  [&](const Teller &each) { return each.router == router; });
  if (known != routers_.end()) {
    return addTo(*known, found);
  }
  if (routers_.size() < maxRouters) {
    // The place is taken before the prefixes are looked at, so a router counts towards maxRouters
    // even when all it tells is held already.
    routers_.push_back({router, {}});
    return addTo(routers_.back(), found);
  }
  // No room for another router: what it tells that is held already stays
  // held, the rest is refused.
  const auto held = prefixes_.load();
  Added out;
  out.routersFull = true;
  for (const Nat64Prefix &prefix : found) {
    if (std::find(held->begin(), held->end(), prefix) == held->end() &&
        std::find(out.refused.begin(), out.refused.end(), prefix) == out.refused.end()) {
      out.refused.push_back(prefix);
    }
  }
  return out;
}

// The caller holds addLock_. With two places left, five new prefixes give two added and three
// refused, in the order told.
Nat64Prefixes::Added Nat64Prefixes::addTo(Teller &teller, const std::vector<Nat64Prefix> &found) {
  const auto held = prefixes_.load();
  Added out;
  for (const Nat64Prefix &prefix : found) {
    // The snapshot predates this call, so a prefix repeated within `found` has to be looked for in
    // out.added too. Testing this before the bound keeps a full teller's old prefixes from
    // counting as refused.
    if (std::find(held->begin(), held->end(), prefix) != held->end() ||
        std::find(out.added.begin(), out.added.end(), prefix) != out.added.end()) {
      continue;
    }
    if (teller.found.size() >= maxFound) {
      if (std::find(out.refused.begin(), out.refused.end(), prefix) == out.refused.end()) {
        out.refused.push_back(prefix);
      }
      continue;
    }
    teller.found.push_back(prefix);
    out.added.push_back(prefix);
  }
  // Publishing once after the loop lets readers see the whole batch together, and a call that adds
  // nothing leaves the snapshot alone.
  if (!out.added.empty()) {
    publishLocked();
  }
  return out;
}

// Needs addLock_ held: it walks every teller's list, and two rebuilds at once could lose one's
// additions. The order is the standard prefixes, the resolver's, then the routers' as first heard.
void Nat64Prefixes::publishLocked() {
  const auto held = prefixes_.load();
  std::vector<Nat64Prefix> next(held->begin(), held->begin() + alwaysHeld);
  const auto take = [&](const Teller &teller) {
    for (const Nat64Prefix &prefix : teller.found) {
      if (std::find(next.begin(), next.end(), prefix) == next.end()) {
        next.push_back(prefix);
      }
    }
  };
  take(resolver_);
  for (const Teller &router : routers_) {
    take(router);
  }
  // Readers still on the old vector keep it alive through their own shared_ptr.
  prefixes_.store(std::make_shared<const std::vector<Nat64Prefix>>(std::move(next)));
}

std::vector<Nat64Prefix> Nat64Prefixes::all() const { return *prefixes_.load(); }

std::vector<std::string> Nat64Prefixes::embeddedIPv4s(std::string_view address) const {
  std::vector<std::string> out;
  const auto bytes = parseIPv6(address);
  if (!bytes) {
    return out;
  }
  // Keeps the vector alive for the whole loop, even if an add publishes another meanwhile.
  const auto prefixes = prefixes_.load();
  for (const Nat64Prefix &prefix : *prefixes) {
    if (const auto embedded = embeddedIPv4(*bytes, prefix)) {
      addOnce(out, *embedded);
      if (prefix == localUseNat64Prefix()) {
        for (const int length : longerLengths) {
          addOnce(out, *embeddedIPv4(*bytes, *Nat64Prefix::of(*bytes, length)));
        }
      }
    }
  }
  return out;
}

} // namespace qm::net
