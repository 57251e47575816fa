/*
 * Returns the same shared set while the state matches the kept sources, and otherwise derives a
 * new set and replaces both members together.
 */
#include "daemon/proxy/EffectiveHardDomainsMemo.h"

namespace qm {

std::shared_ptr<const DomainSet> EffectiveHardDomainsMemo::of(const BlockingState &state) {
  if (value_ && sources_ && sources_->matches(state)) {
    return value_;
  }
  auto sources = std::make_shared<const HardDomainSources>(state);
  const auto hard = state.effectiveHardDomains();
  value_ = std::make_shared<const DomainSet>(std::span<const std::string>(hard));
  sources_ = std::move(sources);
  return value_;
}

} // namespace qm
