#pragma once

#include <string>
#include <string_view>

namespace qm::BeaconSyncDispositionTable {

// How an HTTP status of a failed backend sync counts for the outage release:
// "success" (200-299), "authHold" (401, 403), "reachableHold" (100-199,
// 300-399: the backend answered) or "genuineFailure".
std::string dispositionName(int status);

// Whether a disposition records the outage origin: false for "success",
// "authHold", "reachableHold" and "notAttempted", true for any other name.
bool arms(std::string_view disposition);

} // namespace qm::BeaconSyncDispositionTable
