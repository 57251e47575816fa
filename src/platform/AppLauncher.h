#pragma once

#include <string>

namespace qm::platform {

// Starts an app folder's program for the user, detached: the caller never
// waits for it and it outlives the caller.
class AppLauncher {
public:
  virtual ~AppLauncher() = default;

  // True when the app's program was started.
  virtual bool open(const std::string &appPath) = 0;
};

} // namespace qm::platform
