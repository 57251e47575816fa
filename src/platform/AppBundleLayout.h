#pragma once

#include "platform/BundleInfo.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

// Where the parts of an app folder ("<name>.app") lie. The daemon's app
// identity and the app's display names read apps through these same rules.

// Where an app keeps its property list: in the first of "Contents",
// "Resources", "Support Files" that is a directory, else in the app folder
// itself; "Info-macos.plist" before "Info.plist".
std::optional<std::string> infoPlistPath(const BundleInfo &bundles, const std::string &appPath);

// The enclosing ".app" folders of a path split at "/", innermost first, at
// most `limit` of them.
std::vector<std::string> appBundlePaths(const std::vector<std::string_view> &components,
                                        std::size_t limit);
std::vector<std::string> appBundlePaths(std::string_view path, std::size_t limit);

} // namespace qm::platform
