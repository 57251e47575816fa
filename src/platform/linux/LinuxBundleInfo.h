#pragma once

#include "platform/BundleInfo.h"

#include <cstddef>
#include <string_view>

namespace qm::platform {

// App identity on Linux: property lists of ".app" folders read with libplist
// (XML and binary), and the desktop's id of a process from its systemd unit.
class LinuxBundleInfo final : public BundleInfo {
public:
  static constexpr std::size_t maxPlistBytes = 1024 * 1024;

  bool isDirectory(const std::string &path) const override;
  std::optional<PlistStamp> regularFileStamp(const std::string &path) const override;
  PlistRead readBundleIdentifier(const std::string &path) const override;
  std::optional<BundleKeys> bundleKeysIn(std::string_view plistBytes) const override;
  std::optional<std::string> desktopAppId(std::int32_t pid) const override;

  // The identifier in property-list bytes: "CFBundleIdentifier-macos" when it
  // is a string, else "CFBundleIdentifier" when that is one.
  static std::optional<std::string> bundleIdentifierIn(std::string_view plistBytes);
};

} // namespace qm::platform
