#pragma once

#include "platform/ServiceControl.h"

#include <optional>

namespace qm {

// Whether the daemon's service waits for the user to switch it back on: on
// this system, its unit file was disabled or masked. A reading that failed is
// no reading at all, never "switched off": a false "off" would post a
// switched-off notice and count against the user's streak.
std::optional<bool>
backgroundItemRequiresApproval(const platform::ServiceControl::ShowResult &shown);

} // namespace qm
