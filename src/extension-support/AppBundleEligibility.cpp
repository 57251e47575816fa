/*
 * Decides whether a path inside an app bundle belongs to the one app that may be opened. Both
 * lookups resolve links first, climb three parents to the app folder, check the folder names on
 * the way, and leave the final verdict on place and identifier to a shared check.
 */
#include "extension-support/AppBundleEligibility.h"

#include "base/files/PathInfo.h"
#include "platform/AppBundleLayout.h"

#include <filesystem>

namespace qm::AppBundleEligibility {

namespace {

namespace fs = std::filesystem;

// A folder named just ".app" fails, because a leading dot alone does not start an extension.
bool hasExtension(const fs::path &path, std::string_view extension) {
  return path.extension() == extension;
}

} // namespace

bool isEligibleApp(const std::string &app, const std::string &applicationsDirectory,
                   const platform::BundleInfo &bundles) {
  const fs::path appPath(app);
  // Only the applications directory is made canonical here, so `app` has to arrive canonical for
  // the parents to compare equal.
  if (!hasExtension(appPath, ".app") ||
      appPath.parent_path() != fs::path(files::canonicalPath(applicationsDirectory))) {
    return false;
  }
  const auto plist = platform::infoPlistPath(bundles, app);
  if (!plist) {
    return false;
  }
  const auto read = bundles.readBundleIdentifier(*plist);
  return read.id && *read.id == appBundleIdentifier;
}

std::optional<std::string> nativeHostAppURL(const std::string &executablePath,
                                            const std::string &applicationsDirectory,
                                            const platform::BundleInfo &bundles) {
  const fs::path exe(files::canonicalPath(executablePath));
  const fs::path macos = exe.parent_path();
  const fs::path contents = macos.parent_path();
  const fs::path app = contents.parent_path();
  // From "/Applications/Q.app/Contents/MacOS/QuillmarchNativeHost" the climb gives MacOS, Contents
  // and Q.app. The names are compared before the bundle is read.
  if (exe.filename() != nativeHostExecutableName || macos.filename() != "MacOS" ||
      contents.filename() != "Contents" || !isEligibleApp(app, applicationsDirectory, bundles)) {
    return std::nullopt;
  }
  return app.string();
}

std::optional<std::string> containingAppURL(const std::string &extensionBundlePath,
                                            const std::string &applicationsDirectory,
                                            const platform::BundleInfo &bundles) {
  const fs::path appex(files::canonicalPath(extensionBundlePath));
  const fs::path plugins = appex.parent_path();
  const fs::path contents = plugins.parent_path();
  const fs::path app = contents.parent_path();
  if (!hasExtension(appex, ".appex") || plugins.filename() != "PlugIns" ||
      contents.filename() != "Contents" || !isEligibleApp(app, applicationsDirectory, bundles)) {
    return std::nullopt;
  }
  return app.string();
}

} // namespace qm::AppBundleEligibility
