/*
 * Matches host names against domain lists and combines the matches into the drop decision.
 * Matching against a DomainSet is left to the set, while the span overload normalises and compares
 * entry by entry; both have to give the same answer.
 */
#include "extension-support/FilterHostnamePolicy.h"

#include "extension-support/HostName.h"

namespace qm::FilterHostnamePolicy {

bool isEqualOrUnder(std::optional<std::string_view> host, const DomainSet &anyOf) {
  return anyOf.containsEqualOrUnder(host);
}

bool isEqualOrUnder(std::optional<std::string_view> host, std::span<const std::string> anyOf) {
  auto name = HostName::normalize(host);
  if (!name) {
    return false;
  }
  for (const auto &entry : anyOf) {
    auto domain = HostName::normalize(entry);
    // An entry such as "" or "." normalises to nothing and is skipped, so it neither matches nor
    // ends the scan.
    if (!domain) {
      continue;
    }
    if (*name == *domain) {
      return true;
    }
    // The character before the suffix must be a dot. For "badexample.com" (14) and "example.com"
    // (11), index 14-11-1 = 2 holds 'd', so there is no match; in "a.b.example.com" index 3 is a
    // dot.
    if (name->size() > domain->size() && name->ends_with(*domain) &&
        (*name)[name->size() - domain->size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

bool isFloored(std::optional<std::string_view> host, const DomainSet &floorHosts) {
  return isEqualOrUnder(host, floorHosts);
}

bool meteredMatches(std::optional<std::string_view> host, const DomainSet &meteredDomains) {
  return isEqualOrUnder(host, meteredDomains);
}

bool hardDrops(std::optional<std::string_view> host, const DomainSet &hardDomains) {
  return isEqualOrUnder(host, hardDomains);
}

bool drops(std::optional<std::string_view> host, const DomainSet &floorHosts, bool shouldBlock,
           const DomainSet &hardDomains, const DomainSet &meteredDomains) {
  // The floor is tested first because a floor host may also lie under a blocked or metered domain.
  if (isFloored(host, floorHosts)) {
    return false;
  }
  if (shouldBlock && hardDrops(host, hardDomains)) {
    return true;
  }
  return meteredMatches(host, meteredDomains);
}

} // namespace qm::FilterHostnamePolicy
