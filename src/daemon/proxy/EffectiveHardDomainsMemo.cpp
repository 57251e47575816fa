#include "daemon/proxy/EffectiveHardDomainsMemo.h"

namespace qm {

bool EffectiveHardDomainsMemo::sameSources(const BlockingState &a, const BlockingState &b) {
  return a.shouldBlock == b.shouldBlock && a.blockedDomains == b.blockedDomains &&
         a.autoTrackDomains == b.autoTrackDomains &&
         a.situationBlockedDomains == b.situationBlockedDomains &&
         a.meteredLaneFrozen == b.meteredLaneFrozen &&
         a.situationMeteredDomains == b.situationMeteredDomains;
}

std::shared_ptr<const DomainSet> EffectiveHardDomainsMemo::of(const BlockingState &state) {
  if (value_ && sources_ && sameSources(*sources_, state)) {
    return value_;
  }
  BlockingState sources;
  sources.shouldBlock = state.shouldBlock;
  sources.blockedDomains = state.blockedDomains;
  sources.autoTrackDomains = state.autoTrackDomains;
  sources.situationBlockedDomains = state.situationBlockedDomains;
  sources.meteredLaneFrozen = state.meteredLaneFrozen;
  sources.situationMeteredDomains = state.situationMeteredDomains;
  const auto hard = sources.effectiveHardDomains();
  value_ = std::make_shared<const DomainSet>(std::span<const std::string>(hard));
  sources_ = std::move(sources);
  return value_;
}

} // namespace qm
