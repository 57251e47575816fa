#pragma once

#include "base/json/Json.h"
#include "lock-in/LockInObservation.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qm {

// How observations travel to the backend: ages relative to the moment of
// sending instead of clock readings, and never the account or the token.
namespace LockInWire {

// One observation item, snake_case keys, ages in whole milliseconds at nowNs.
json::Json item(const LockInObservation &observation, std::uint64_t nowNs, bool includeBoot);

// The app's post body: {"device_id", "observations" (with boot ids),
// "reporter": "macos_app"}.
json::Json observationsBody(const std::string &deviceId,
                            const std::vector<LockInObservation> &batch, std::uint64_t nowNs);

} // namespace LockInWire
} // namespace qm
