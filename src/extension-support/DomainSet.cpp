#include "extension-support/DomainSet.h"

#include "extension-support/HostName.h"

namespace qm {

DomainSet::DomainSet(std::span<const std::string> domains) {
  domains_.reserve(domains.size());
  for (const auto &domain : domains) {
    insert(domain);
  }
}

DomainSet::DomainSet(std::initializer_list<std::string_view> domains) {
  for (auto domain : domains) {
    insert(domain);
  }
}

void DomainSet::insert(std::string_view domain) {
  std::string scratch;
  if (auto normalized = HostName::normalizeView(domain, scratch)) {
    domains_.emplace(*normalized);
  }
}

bool DomainSet::containsEqualOrUnder(std::optional<std::string_view> host) const {
  if (!host || domains_.empty()) {
    return false;
  }
  std::string scratch;
  auto normalized = HostName::normalizeView(*host, scratch);
  if (!normalized) {
    return false;
  }
  std::string_view name = *normalized;
  if (domains_.contains(name)) {
    return true;
  }
  // "Under" means the host ends with "." and the entry: every dot of the host
  // starts one candidate suffix.
  for (auto dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', dot + 1)) {
    if (domains_.contains(name.substr(dot + 1))) {
      return true;
    }
  }
  return false;
}

} // namespace qm
