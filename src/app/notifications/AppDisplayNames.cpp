/*
 * Resolves an app identifier to a name by trying sources in turn: the desktop entry, the app
 * folders in the configured directories, then the running processes. displayName drives the search
 * and stops at the first name found. Folders are matched by the identifier in their Info.plist,
 * not by their own name, which serves for display alone.
 */
#include "app/notifications/AppDisplayNames.h"

#include "platform/AppBundleLayout.h"

namespace qm {

std::string AppDisplayNames::folderDisplayName(const std::string &appPath) {
  const auto slash = appPath.find_last_of('/');
  // Takes what follows the last slash, so a path ending in a slash gives an empty name.
  std::string name = slash == std::string::npos ? appPath : appPath.substr(slash + 1);
  if (name.ends_with(".app")) {
    name.resize(name.size() - 4);
  }
  return name;
}

bool AppDisplayNames::folderIs(const std::string &appPath, const std::string &bundleId) const {
  const auto plist = platform::infoPlistPath(*env_.bundles, appPath);
  return plist && env_.bundles->readBundleIdentifier(*plist).id == bundleId;
}

std::optional<std::string> AppDisplayNames::installedName(const std::string &bundleId) const {
  if (auto name = env_.bundles->desktopEntryName(bundleId); name && !name->empty()) {
    return name;
  }
  for (const auto &folder : env_.applicationFolders) {
    for (const auto &appPath : env_.bundles->appFoldersIn(folder)) {
      if (folderIs(appPath, bundleId)) {
        // The first app found stands for the identifier, named or not.
        std::string name = folderDisplayName(appPath);
        return name.empty() ? std::nullopt : std::optional(std::move(name));
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> AppDisplayNames::runningName(const std::string &bundleId) const {
  if (!env_.processes) {
    return std::nullopt;
  }
  for (const auto pid : env_.processes->pids()) {
    const auto executable = env_.processes->executablePath(pid);
    // Without a path there is nothing to name the process by, even if its desktop id would match.
    if (!executable) {
      continue;
    }
    if (env_.bundles->desktopAppId(pid) == bundleId) {
      const auto slash = executable->find_last_of('/');
      return executable->substr(slash == std::string::npos ? 0 : slash + 1);
    }
    for (const auto &appPath : platform::appBundlePaths(*executable, bundleDepthLimit)) {
      if (folderIs(appPath, bundleId)) {
        std::string name = folderDisplayName(appPath);
        // An empty name does not end this search, unlike the installed one: a further path or
        // process may still supply a name.
        if (!name.empty()) {
          return name;
        }
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> AppDisplayNames::displayName(const std::string &bundleId) const {
  if (bundleId.empty() || !env_.bundles) {
    return std::nullopt;
  }
  if (auto name = installedName(bundleId)) {
    return name;
  }
  return runningName(bundleId);
}

} // namespace qm
