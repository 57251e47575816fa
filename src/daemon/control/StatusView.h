#pragma once

#include "daemon/core/BlockingState.h"

#include <cstdint>
#include <memory>

namespace qm {

// What the status reply shares of the engine's state: a copy of the fields
// it reads, kept while they stay the same so that a large policy is neither
// copied nor compared per poll. Lives on the engine queue.
class StatusView {
public:
  // The view of `state` as it is now. `tasksBegun` is the engine queue's
  // count of begun work, which status reads leave as it was: when it is the
  // count of the last read, nothing ran since, the state is unchanged and is
  // not compared.
  const std::shared_ptr<const BlockingState> &of(const BlockingState &state,
                                                 std::uint64_t tasksBegun);

private:
  std::shared_ptr<const BlockingState> view_;
  std::uint64_t takenAtTask_ = 0;
};

} // namespace qm
