#pragma once

#include "extension-support/DaemonLeaseClock.h"
#include "extension-support/FilterEnforcementState.h"

#include <optional>

namespace qm {

namespace FilterEnforcementPolicy {

// What the content filter enforces: the fresh state if there is one, else the
// last good one, and only while that state's lease is live; otherwise the empty
// state (fail open). A fresh state whose lease lapsed is not replaced by the
// last good one: a file the daemon no longer renews means the daemon is gone.
FilterEnforcementState resolve(const std::optional<FilterEnforcementState> &fresh,
                               const std::optional<FilterEnforcementState> &lastGood,
                               const DaemonLeaseClock &clock);

} // namespace FilterEnforcementPolicy
} // namespace qm
