/*
 * Computes the window choice and its log line from one reading, with a half-open range: 0 and 89.9
 * hide the window, 90 shows it.
 */
#include "app/shell/LoginWindowDecision.h"

#include <cmath>
#include <cstdint>

namespace qm {

LoginWindowDecision LoginWindowDecision::decide(std::optional<double> secondsSinceLogin) {
  constexpr double kLoginItemWindow = 90;
  // NaN and infinity count as unknown, so they show the window and stay out of the integer cast.
  const bool known = secondsSinceLogin && std::isfinite(*secondsSinceLogin);
  LoginWindowDecision decision;
  decision.showsWindow =
      !(known && *secondsSinceLogin >= 0 && *secondsSinceLogin < kLoginItemWindow);
  const std::string seconds =
      known ? std::to_string(static_cast<std::int64_t>(std::trunc(*secondsSinceLogin))) : "unknown";
  decision.logLine = "[Launch] seconds since console login=" + seconds +
                     " → showsWindow=" + (decision.showsWindow ? "true" : "false");
  return decision;
}

} // namespace qm
