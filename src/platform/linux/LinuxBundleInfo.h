#pragma once

#include "platform/BundleInfo.h"
#include "platform/linux/DesktopEntryIndex.h"
#include "platform/linux/LocalUserHomes.h"

#include <cstddef>
#include <memory>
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
  explicit LinuxBundleInfo(std::vector<std::string> dataFolders);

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
  // From the entries of the data folders above, of every local user's own
  // data folder and of the Flatpak exports (DesktopEntryIndex).
  // A home's entries, and any entry a user owns, speak for that user only.
  std::vector<DesktopEntryRef> desktopEntriesRunning(const std::string &path) const override;
  void refreshDesktopEntries() const override;
  std::vector<EntryProgram> programsOfDesktopEntry(const std::string &desktopAppId) const override;
  std::vector<std::string> regularFilesIn(const std::string &directory) const override;
  // Files up to `maxHashedBytes`, read without blocking on a FIFO or device.
  std::optional<std::string> contentSha256(const std::string &path,
                                           const PlistStamp &expected) const override;
  std::optional<ContentShape> contentShape(const std::string &path, const PlistStamp &expected,
                                           const ShapeRead &shapeRead) const override;
  std::map<std::int64_t, std::string>
  prefixSha256s(const std::string &path, const PlistStamp &expected,
                const std::vector<std::int64_t> &lengths) const override;
  static constexpr std::int64_t maxHashedBytes = 2LL * 1024 * 1024 * 1024;

  // The identifier in property-list bytes: "CFBundleIdentifier-macos" when it
  // is a string, else "CFBundleIdentifier" when that is one.
  static std::optional<std::string> bundleIdentifierIn(std::string_view plistBytes);
  // The "Name" of the "[Desktop Entry]" group, localised as "Name[<language>]"
  // for the first of `languages` the group has; none when absent or empty.
  static std::optional<std::string>
  desktopEntryNameIn(std::string_view entry, const std::vector<std::string> &languages = {});
  // The homes of the local users (uid 1000 to 65533) in password-file text.
  static std::vector<std::string> localUserHomes(std::string_view passwd);

private:
  std::vector<DesktopEntryIndex::Folder> applicationFolders() const;

  std::vector<std::string> dataFolders_;
  std::vector<std::string> languages_;
  std::shared_ptr<LocalUserHomes> homes_ = std::make_shared<LocalUserHomes>();
  std::shared_ptr<DesktopEntryIndex> entries_;
};

} // namespace qm::platform
