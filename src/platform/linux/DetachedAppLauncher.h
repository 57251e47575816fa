#pragma once

// Linux layer in place of the workspace's "open an app": the app folder's
// bundle keys name its program, which is spawned in a session of its own.

#include "platform/AppLauncher.h"
#include "platform/BundleInfo.h"

#include <optional>
#include <string>

namespace qm::platform {

class DetachedAppLauncher final : public AppLauncher {
public:
  explicit DetachedAppLauncher(const BundleInfo &bundles);

  bool open(const std::string &appPath) override;

  // The program of an app folder: "<folder of its property list>/MacOS/<CFBundleExecutable>",
  // when the executable name is one plain file name.
  static std::optional<std::string> programPath(const BundleInfo &bundles,
                                                const std::string &appPath);

private:
  const BundleInfo &bundles_;
};

} // namespace qm::platform
