#pragma once

#include "daemon/core/BlockingState.h"
#include "daemon/core/HardDomainSources.h"
#include "extension-support/DomainSet.h"

#include <memory>

namespace qm {

// The effective hard domains of a state, as a set for host lookups, derived
// again only when the lists they come from changed. Deriving them trims and
// merges every list, which costs far more than comparing the lists, and the
// engine asks after each of its tasks.
class EffectiveHardDomainsMemo {
public:
  std::shared_ptr<const DomainSet> of(const BlockingState &state);

  // The sources the set was last derived from (none before the first of()).
  // Held, they outlive a later derivation: a caller that brought the memo up
  // to a state can tell afterwards whether the state's hard domains may have
  // changed since, without a copy of its own.
  std::shared_ptr<const HardDomainSources> sources() const { return sources_; }

private:
  std::shared_ptr<const HardDomainSources> sources_;
  std::shared_ptr<const DomainSet> value_;
};

} // namespace qm
