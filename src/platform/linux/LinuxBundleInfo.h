#pragma once

#include "platform/BundleInfo.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

// App identity on Linux: property lists of ".app" folders read with libplist
// (XML and binary), the desktop's id of a process from its systemd unit, and
// the names in the desktop entries of the XDG data folders.
class LinuxBundleInfo final : public BundleInfo {
public:
  static constexpr std::size_t maxPlistBytes = 1024 * 1024;
  static constexpr std::size_t maxDesktopEntryBytes = 64 * 1024;

  // Desktop entries are looked up in the XDG data folders of the calling
  // user ($XDG_DATA_HOME, $XDG_DATA_DIRS, their defaults) and the folder
  // where Snap keeps its entries.
  LinuxBundleInfo();
  explicit LinuxBundleInfo(std::vector<std::string> dataFolders)
      : dataFolders_(std::move(dataFolders)) {}

  // The names a person reads come in the first of these languages that an
  // entry has ("de_DE", "de", as the toolkit lists the user's own).
  void preferLanguages(std::vector<std::string> languages) { languages_ = std::move(languages); }

  bool isDirectory(const std::string &path) const override;
  std::optional<PlistStamp> regularFileStamp(const std::string &path) const override;
  PlistRead readBundleIdentifier(const std::string &path) const override;
  std::optional<BundleKeys> bundleKeysIn(std::string_view plistBytes) const override;
  std::optional<std::string> desktopAppId(std::int32_t pid) const override;
  std::vector<std::string> appFoldersIn(const std::string &directory) const override;
  // "<id>.desktop" in "applications" of each data folder, first found wins;
  // a Snap's entry is "<name>_<name>.desktop". An id that could leave the
  // folder ("/", a leading ".") names nothing.
  std::optional<std::string> desktopEntryName(const std::string &desktopAppId) const override;

  // The identifier in property-list bytes: "CFBundleIdentifier-macos" when it
  // is a string, else "CFBundleIdentifier" when that is one.
  static std::optional<std::string> bundleIdentifierIn(std::string_view plistBytes);
  // The "Name" of the "[Desktop Entry]" group, localised as "Name[<language>]"
  // for the first of `languages` the group has; none when absent or empty.
  static std::optional<std::string>
  desktopEntryNameIn(std::string_view entry, const std::vector<std::string> &languages = {});

private:
  std::vector<std::string> dataFolders_;
  std::vector<std::string> languages_;
};

} // namespace qm::platform
