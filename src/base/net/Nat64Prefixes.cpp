#include "base/net/Nat64Prefixes.h"

#include "base/net/ConnectableAddress.h"

#include <algorithm>

namespace qm::net {

namespace {

constexpr std::size_t alwaysHeld = 2;

// A network may take a prefix of any length inside the local-use block: an
// address under it is judged at every embedding a longer prefix allows.
constexpr int longerLengths[] = {48, 56, 64, 96};
constexpr int everyLength[] = {32, 40, 48, 56, 64, 96};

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

Nat64Prefixes::Nat64Prefixes()
    : prefixes_(std::make_shared<const std::vector<Nat64Prefix>>(
          std::vector<Nat64Prefix>{wellKnownNat64Prefix(), localUseNat64Prefix()})) {}

Nat64Prefixes::Added Nat64Prefixes::add(const std::vector<Nat64Prefix> &found, Source source) {
  std::lock_guard lock(addLock_);
  const auto held = prefixes_.load();
  auto &own = found_[static_cast<std::size_t>(source)];
  Added out;
  for (const Nat64Prefix &prefix : found) {
    if (std::find(held->begin(), held->end(), prefix) != held->end() ||
        std::find(own.begin(), own.end(), prefix) != own.end()) {
      continue;
    }
    if (own.size() >= maxFound) {
      everyLength_.store(true);
      if (std::find(out.refused.begin(), out.refused.end(), prefix) == out.refused.end()) {
        out.refused.push_back(prefix);
      }
      continue;
    }
    own.push_back(prefix);
    out.added.push_back(prefix);
  }
  if (!out.added.empty()) {
    std::vector<Nat64Prefix> next(held->begin(), held->begin() + alwaysHeld);
    for (const auto &each : found_) {
      next.insert(next.end(), each.begin(), each.end());
    }
    prefixes_.store(std::make_shared<const std::vector<Nat64Prefix>>(std::move(next)));
  }
  return out;
}

std::vector<Nat64Prefix> Nat64Prefixes::all() const { return *prefixes_.load(); }

std::vector<std::string> Nat64Prefixes::embeddedIPv4s(std::string_view address) const {
  std::vector<std::string> out;
  const auto bytes = parseIPv6(address);
  if (!bytes) {
    return out;
  }
  if (everyLength_.load()) {
    for (const int length : everyLength) {
      addOnce(out, *embeddedIPv4(*bytes, *Nat64Prefix::of(*bytes, length)));
    }
    return out;
  }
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
