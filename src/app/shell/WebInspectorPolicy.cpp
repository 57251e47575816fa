/*
 * Judges the stored expiry date and, in refresh, applies the verdict to the user defaults through
 * one update call.
 */
#include "app/shell/WebInspectorPolicy.h"

namespace qm::WebInspectorPolicy {

Decision decide(const std::optional<platform::DefaultsValue> &stored, double nowSeconds) {
  if (!stored) {
    return {};
  }
  const std::optional<double> until = stored->asDate();
  if (!until) {
    return {.onUntil = std::nullopt, .deleteKey = true};
  }
  const double lead = *until - nowSeconds;
  // Exactly 604800 seconds ahead still counts; a lead of 0 is already expired.
  if (lead > 0 && lead <= kMaxLeadSeconds) {
    return {.onUntil = until, .deleteKey = false};
  }
  return {.onUntil = std::nullopt, .deleteKey = true};
}

Refresh refresh(platform::UserDefaults &defaults, double nowSeconds) {
  Refresh result;
  result.status =
      defaults.update(kDefaultsKey, [&](const std::optional<platform::DefaultsValue> &current) {
        result.decision = decide(current, nowSeconds);
        return result.decision.deleteKey ? std::nullopt : current;
      });
  // A failed write leaves the value stored, so it must not be reported as removed.
  result.removed = result.status.isOk() && result.decision.deleteKey;
  return result;
}

} // namespace qm::WebInspectorPolicy
