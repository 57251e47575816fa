#pragma once

#include "platform/BundleInfo.h"

#include <optional>
#include <string>
#include <string_view>

namespace qm::AppBundleEligibility {

// Only the real app, installed directly in the Applications folder, is ever
// opened on a browser's request: never a copy elsewhere, never another app.
inline constexpr std::string_view appBundleIdentifier = "com.corvanta.QuillmarchMac";
inline constexpr std::string_view defaultApplicationsDirectory = "/Applications";
inline constexpr std::string_view nativeHostExecutableName = "QuillmarchNativeHost";

// Whether `app` (a ".app" folder) lies directly in the canonical form of
// `applicationsDirectory` and names the app's bundle identifier.
bool isEligibleApp(const std::string &app, const std::string &applicationsDirectory,
                   const platform::BundleInfo &bundles);

// The app whose "Contents/MacOS/QuillmarchNativeHost" the (canonicalised)
// executable is, when that app is eligible.
std::optional<std::string> nativeHostAppURL(const std::string &executablePath,
                                            const std::string &applicationsDirectory,
                                            const platform::BundleInfo &bundles);

// The app whose "Contents/PlugIns/<name>.appex" the (canonicalised) extension
// bundle is, when that app is eligible.
std::optional<std::string> containingAppURL(const std::string &extensionBundlePath,
                                            const std::string &applicationsDirectory,
                                            const platform::BundleInfo &bundles);

} // namespace qm::AppBundleEligibility
