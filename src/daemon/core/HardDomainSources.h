#pragma once

#include "daemon/core/BlockingState.h"

#include <string>
#include <vector>

namespace qm {

// The fields of a state its effective hard domains derive from, kept as one
// run of bytes: counted lists of length-prefixed names, so no other fields
// give the same bytes. Telling whether a state still has them reads the
// state's lists once beside one buffer, far cheaper than deriving the hard
// domains again (which trims and merges every list), and cheaper than a
// second copy of thousands of separately allocated names when the lists are
// out of the cache, as they are at rest between the engine's tasks.
class HardDomainSources {
public:
  HardDomainSources() = default;
  explicit HardDomainSources(const BlockingState &state);

  // Whether `state` has exactly these sources (never for the empty value).
  bool matches(const BlockingState &state) const;

  // The effective hard domains of a state with these sources, derived afresh
  // (none for the empty value).
  std::vector<std::string> effectiveHardDomains() const;

private:
  std::string bytes_;
};

} // namespace qm
