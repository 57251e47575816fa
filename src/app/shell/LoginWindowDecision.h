#pragma once

#include <optional>
#include <string>

namespace qm {

// Whether the launch shows the main window: not when the app starts within
// 90 s of the user's console login (it was started as a login item), so a
// sign-in is not greeted by a window.
struct LoginWindowDecision {
  bool showsWindow = true;
  std::string logLine;

  // `secondsSinceLogin`: none when no login record is known. Negative
  // seconds (a login "in the future") show the window.
  static LoginWindowDecision decide(std::optional<double> secondsSinceLogin);
};

} // namespace qm
