#pragma once

namespace qm::platform {

// The software-update service of the app: it checks a signed feed and
// installs newer versions. Exists only when the app's bundle configures it.
class Updater {
public:
  virtual ~Updater() = default;

  virtual bool automaticallyChecksForUpdates() const = 0;
  virtual void setAutomaticallyChecksForUpdates(bool on) = 0;
  // A check the user asked for, with the service's own progress and answer.
  virtual void checkForUpdates() = 0;
};

} // namespace qm::platform
