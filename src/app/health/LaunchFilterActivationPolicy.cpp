#include "app/health/LaunchFilterActivationPolicy.h"

#include <algorithm>

namespace qm::LaunchFilterActivationPolicy {

using Kind = FilterHealth::FreshProperties::Kind;

Decision decide(const FilterHealth::FreshProperties &records, bool alreadySubmitted) {
  if (alreadySubmitted) {
    return Decision::alreadySubmitted;
  }
  if (records.kind != Kind::records) {
    return Decision::retryLater;
  }
  return std::any_of(records.records.begin(), records.records.end(), isActive) ? Decision::submit
                                                                               : Decision::skip;
}

bool needsActivationRequest(const FilterHealth::FreshProperties &records,
                            const std::optional<ExtensionVersionOrder::Version> &bundled) {
  if (!bundled || records.kind != Kind::records || records.records.empty()) {
    return true;
  }
  const bool bundledShortParses = ExtensionVersionOrder::parse(bundled->shortVersion).has_value();
  for (const auto &record : records.records) {
    if (!isActive(record) || !record.shortVersion || !record.buildVersion) {
      continue;
    }
    if (bundledShortParses && ExtensionVersionOrder::parse(*record.shortVersion)) {
      const int byShort =
          ExtensionVersionOrder::compare(*record.shortVersion, bundled->shortVersion);
      if (byShort < 0) {
        continue;
      }
      if (byShort > 0) {
        return false;
      }
    }
    if (ExtensionVersionOrder::compare(*record.buildVersion, bundled->build) >= 0) {
      return false;
    }
  }
  return true;
}

} // namespace qm::LaunchFilterActivationPolicy
