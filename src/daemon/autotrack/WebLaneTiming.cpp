/*
 * Reads the timing switch from the environment; the first call fixes the answer for later ones.
 */
#include "daemon/autotrack/WebLaneTiming.h"

#include <cstdlib>
#include <string_view>

namespace qm {

bool webLaneTimingFromValue(const char *value) {
  // The null test comes first because a string_view must not be built from nullptr.
  return value != nullptr && std::string_view(value) == "1";
}

bool webLaneTimingEnabled() {
  static const bool enabled = webLaneTimingFromValue(std::getenv("QM_WEB_LANE_TIMING"));
  return enabled;
}

} // namespace qm
