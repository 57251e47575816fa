#pragma once

#include "daemon/core/BlockingState.h"
#include "extension-support/DomainSet.h"

#include <memory>
#include <string>

namespace qm {

// The effective hard domains of a state, as a set for host lookups, derived
// again only when the lists they come from changed. Deriving them trims and
// merges every list, which costs far more than comparing the lists, and the
// engine asks after each of its tasks. The lists are kept as one run of
// bytes: at rest the comparison finds the state's strings out of the cache,
// and walking one buffer beside them costs about half of walking a second
// copy of thousands of separately allocated strings (and holds less).
class EffectiveHardDomainsMemo {
public:
  std::shared_ptr<const DomainSet> of(const BlockingState &state);

private:
  std::string sources_;
  std::shared_ptr<const DomainSet> value_;
};

} // namespace qm
