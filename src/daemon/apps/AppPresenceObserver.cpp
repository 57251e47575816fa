/*
 * Turns the path of a running app peer's executable into a statement of where the app is
 * installed, judging by the text of the path alone.
 */
#include "daemon/apps/AppPresenceObserver.h"

#include "daemon/apps/AppPresenceScan.h"

#include <algorithm>

namespace qm::AppPresenceObserver {

// Components are joined again with single slashes, so doubled slashes vanish from the result. The
// ".app" ending is case-sensitive.
std::optional<std::string> bundlePath(const std::string &executablePath) {
  if (!executablePath.starts_with("/")) {
    return std::nullopt;
  }
  std::string path;
  for (const auto &component : AppPresenceScan::pathComponents(executablePath)) {
    path += "/" + component;
    if (component.ends_with(".app")) {
      return path;
    }
  }
  return std::nullopt;
}

std::optional<PeerReading> reading(const std::string &executablePath) {
  const auto bundle = bundlePath(executablePath);
  if (!bundle) {
    return std::nullopt;
  }
  const auto components = AppPresenceScan::pathComponents(*bundle);
  const auto holds = [&](auto predicate) {
    return std::any_of(components.begin(), components.end(), predicate);
  };
  // This check and the Downloads one must come before isExcluded, which rejects both places too
  // and would turn "running but not installed" into no reading.
  if (AppPresenceScan::isOnRemovableMedia(components)) {
    if (holds([](const std::string &c) {
          return c == ".Trashes" || c == ".Trash" || c.starts_with(".Trash-") || c == "..";
        })) {
      return std::nullopt;
    }
    return PeerReading{};
  }
  if (AppPresenceScan::isInUserDownloads(components)) {
    if (holds([](const std::string &c) { return c == ".Trash" || c == ".."; })) {
      return std::nullopt;
    }
    return PeerReading{};
  }
  if (AppPresenceScan::isExcluded(*bundle)) {
    return std::nullopt;
  }
  return PeerReading{*bundle};
}

} // namespace qm::AppPresenceObserver
