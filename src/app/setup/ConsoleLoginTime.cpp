/*
 * Scans the sessions once for the user's newest login on seat0 and returns its age, or none
 * without a match.
 */
#include "app/setup/ConsoleLoginTime.h"

#include <algorithm>

namespace qm {

std::optional<double> consoleLoginTime(const std::vector<platform::LoginSession> &sessions,
                                       const std::string &user, double nowSecondsSince1970) {
  std::optional<std::int64_t> latest;
  for (const auto &session : sessions) {
    if (session.seat != "seat0" || session.sessionClass != "user" || session.user != user ||
        !session.loginSeconds) {
      continue;
    }
    // The first match is compared with itself, so no starting value is needed.
    latest = std::max(latest.value_or(*session.loginSeconds), *session.loginSeconds);
  }
  if (!latest) {
    return std::nullopt;
  }
  // Negative when the login lies after the given time.
  return nowSecondsSince1970 - static_cast<double>(*latest);
}

} // namespace qm
