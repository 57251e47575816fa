#pragma once

#include "platform/BundleInfo.h"
#include "platform/ProcessTable.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// The name an app is shown by in notices, from the identifier the daemon
// knows it by: the bundle identifier of its ".app" folder, or the desktop's
// id of the app (desktop-file id, Flatpak id, Snap name). An installed app
// is named first; else a running process of that identity.
class AppDisplayNames {
public:
  static constexpr std::size_t bundleDepthLimit = 4;

  struct Env {
    std::shared_ptr<const platform::BundleInfo> bundles;
    // May be null: running apps are then not looked at.
    std::shared_ptr<const platform::ProcessTable> processes;
    // Where installed app folders live, in search order.
    std::vector<std::string> applicationFolders;
  };

  explicit AppDisplayNames(Env env) : env_(std::move(env)) {}

  std::optional<std::string> displayName(const std::string &bundleId) const;

  // The folder's own name without a final ".app".
  static std::string folderDisplayName(const std::string &appPath);

private:
  std::optional<std::string> installedName(const std::string &bundleId) const;
  std::optional<std::string> runningName(const std::string &bundleId) const;
  bool folderIs(const std::string &appPath, const std::string &bundleId) const;

  Env env_;
};

} // namespace qm
