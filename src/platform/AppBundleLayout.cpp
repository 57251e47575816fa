/*
 * Finds an app folder's property list through BundleInfo, and the app folders enclosing a path
 * from its text alone; the string form of appBundlePaths splits the path and leaves the search to
 * the component form.
 */
#include "platform/AppBundleLayout.h"

namespace qm::platform {

std::optional<std::string> infoPlistPath(const BundleInfo &bundles, const std::string &appPath) {
  auto pick = [&bundles](const std::string &directory) -> std::optional<std::string> {
    for (const char *name : {"Info-macos.plist", "Info.plist"}) {
      std::string path = directory + "/" + name;
      if (bundles.regularFileStamp(path)) {
        return path;
      }
    }
    return std::nullopt;
  };
  for (const char *sub : {"Contents", "Resources", "Support Files"}) {
    const std::string directory = appPath + "/" + sub;
    if (bundles.isDirectory(directory)) {
      // The first directory found decides: if it holds neither file, the answer is nullopt and
      // nothing further is tried.
      return pick(directory);
    }
  }
  return pick(appPath);
}

std::vector<std::string> appBundlePaths(const std::vector<std::string_view> &components,
                                        std::size_t limit) {
  std::vector<std::string> paths;
  if (components.size() < 2) {
    return paths;
  }
  // Starts at the second-to-last component, so the last never counts: "/A.app/B.app/x" gives
  // "/A.app/B.app", then "/A.app".
  for (std::size_t i = components.size() - 1; i-- > 0 && paths.size() < limit;) {
    const std::string_view name = components[i];
    if (name.size() < 5 || !name.ends_with(".app")) {
      continue;
    }
    std::string path;
    for (std::size_t j = 0; j <= i; ++j) {
      if (j > 0) {
        path += '/';
      }
      path += components[j];
    }
    paths.push_back(std::move(path));
  }
  return paths;
}

std::vector<std::string> appBundlePaths(std::string_view path, std::size_t limit) {
  std::vector<std::string_view> components;
  for (std::size_t start = 0;;) {
    const auto end = path.find('/', start);
    // At the last component `end` is npos and substr cuts the oversized length to what remains. A
    // leading "/" gives an empty first component, so joining restores it.
    components.push_back(path.substr(start, end - start));
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  return appBundlePaths(components, limit);
}

} // namespace qm::platform
