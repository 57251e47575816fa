#pragma once

namespace qm {

// Whether "QM_WEB_LANE_TIMING" is exactly "1" (read once per process): it
// switches on the web OPEN's timing lines and nothing else.
bool webLaneTimingEnabled();
// The rule on one value of the variable (nullptr when it is unset).
bool webLaneTimingFromValue(const char *value);

} // namespace qm
