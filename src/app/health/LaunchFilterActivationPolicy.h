#pragma once

#include "app/health/FilterHealth.h"

namespace qm {

// Whether the app asks the system to activate its content filter.
namespace LaunchFilterActivationPolicy {

enum class Decision { submit, skip, retryLater, alreadySubmitted };

// At launch: only a filter that already runs is replaced by the app's own
// copy; one the user never turned on is left for the user to ask for.
Decision decide(const FilterHealth::FreshProperties &records, bool alreadySubmitted);

// On the user's request: false when a running copy is already at least as
// new as the app's own, so only the configuration needs setting.
bool needsActivationRequest(const FilterHealth::FreshProperties &records,
                            const std::optional<ExtensionVersionOrder::Version> &bundled);

} // namespace LaunchFilterActivationPolicy

} // namespace qm
