/*
 * Builds the paths that belong to one daemon flavour and to one user's home. The mode's suffix
 * keeps the two flavours apart, and items that both flavours use are listed only when the caller
 * passes sharedAllowed. The code here doesn't check that a path exists, so a list may name files
 * that were never created.
 */
#include "daemon/removal/RemovalManifest.h"

#include "platform/AppUserFolders.h"
#include "platform/DaemonUnitFile.h"

#include <filesystem>

namespace qm {

std::string RemovalManifest::programPath() const {
  return "/Library/PrivilegedHelperTools/com.corvanta.daemon" + std::string(mode.suffix());
}

std::string RemovalManifest::unitFilePath() const {
  return platform::daemonUnitFilePath(mode == DaemonMode::dev);
}

// The comparison is the reverse of unitFilePath, so a prod manifest asks for the dev unit and a
// dev manifest for the prod one.
std::string RemovalManifest::otherUnitFilePath() const {
  return platform::daemonUnitFilePath(mode != DaemonMode::dev);
}

std::string RemovalManifest::appIdentifier() const {
  return std::string(platform::AppUserFolders::kAppIdentifier) + std::string(mode.suffix());
}

std::vector<RemovalManifest::Item> RemovalManifest::perUserFiles(const std::string &home,
                                                                 bool sharedAllowed) const {
  const auto folders = platform::AppUserFolders::forHome(home, appIdentifier());
  std::vector<Item> items;
  if (sharedAllowed) {
    // Every sound item carries the same id, so an id names a kind of item and can't serve as a
    // unique key.
    for (const char *name : kSoundNames) {
      items.push_back({"sounds", folders.sounds + "/" + name + ".oga"});
    }
  }
  items.push_back({"login-item", folders.autostart + "/" + appIdentifier() + ".desktop"});
  return items;
}

std::vector<RemovalManifest::Item> RemovalManifest::perUserDirs(const std::string &home,
                                                                bool sharedAllowed) const {
  const auto folders = platform::AppUserFolders::forHome(home, appIdentifier());
  // The settings entry is the folder around the defaults file, not the file itself.
  std::vector<Item> items = {
      {"data", folders.data},
      {"caches", folders.cache},
      {"settings", std::filesystem::path(folders.defaultsFile).parent_path().string()}};
  if (sharedAllowed) {
    items.push_back(
        {"group-container", home + "/Library/Group Containers/group.com.corvanta.shared"});
    items.push_back({"web-view-data", folders.webViewData});
    items.push_back({"web-view-cache", folders.webViewCache});
  }
  return items;
}

} // namespace qm
