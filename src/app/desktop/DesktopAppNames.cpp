/*
 * Builds a function that turns a bundle id into a display name, looking in /Applications and, when
 * the home is known, in the Applications folder inside it; copies of the function share one
 * AppDisplayNames object.
 */
#include "app/desktop/DesktopAppNames.h"

#include "app/notifications/AppDisplayNames.h"
#include "platform/linux/LinuxBundleInfo.h"

#include <memory>

namespace qm {

AppTracker::DisplayName desktopAppDisplayName(const std::string &home,
                                              std::vector<std::string> languages) {
  auto bundles = std::make_shared<platform::LinuxBundleInfo>();
  bundles->preferLanguages(std::move(languages));
  AppDisplayNames::Env env;
  env.bundles = std::move(bundles);
  env.applicationFolders = {"/Applications"};
  if (!home.empty()) {
    env.applicationFolders.push_back(home + "/Applications");
  }
  return [names = std::make_shared<AppDisplayNames>(std::move(env))](const std::string &bundleId) {
    return names->displayName(bundleId);
  };
}

} // namespace qm
