#pragma once

#include "platform/BundleInfo.h"

#include <map>
#include <mutex>
#include <set>

namespace qm::platform {

// App folders held in memory: directories, property-list files with their
// stamps and identifiers, and the desktop's ids of processes. Counts reads.
class FakeBundleInfo final : public BundleInfo {
public:
  struct File {
    PlistStamp stamp;
    std::optional<std::string> id;
    bool trustworthy = true;
    // The file changes while it is read: `after` differs from `before`.
    bool changesWhileRead = false;
  };

  bool isDirectory(const std::string &path) const override;
  std::optional<PlistStamp> regularFileStamp(const std::string &path) const override;
  PlistRead readBundleIdentifier(const std::string &path) const override;
  std::optional<BundleKeys> bundleKeysIn(std::string_view plistBytes) const override;
  std::optional<std::string> desktopAppId(std::int32_t pid) const override;
  std::vector<std::string> appFoldersIn(const std::string &directory) const override;
  // The files put directly in `directory`.
  std::vector<std::string> regularFilesIn(const std::string &directory) const override;
  std::optional<std::string> desktopEntryName(const std::string &desktopAppId) const override;
  std::vector<DesktopEntryRef> desktopEntriesRunning(const std::string &path) const override;
  std::vector<EntryProgram> programsOfDesktopEntry(const std::string &desktopAppId) const override;
  std::optional<std::string> contentSha256(const std::string &path,
                                           const PlistStamp &expected) const override;
  // A program at `path` of `size` bytes whose content hashes to `sha256`,
  // owned by `owner` where given.
  void putProgram(const std::string &path, std::int64_t size, std::string sha256,
                  bool rootOwned = false, std::uint32_t owner = 0);
  int hashCount() const;
  // The entry `desktopAppId` runs `program`; a user's own entry (or one
  // reaching it through a script of theirs) speaks for `user`'s processes only.
  void addDesktopEntryProgram(const std::string &desktopAppId, const std::string &program,
                              std::optional<std::uint32_t> user = std::nullopt);

  void addDirectory(const std::string &path);
  void putFile(const std::string &path, File file);
  // An app folder "<path>" with "Contents/Info.plist" naming `id`, its
  // file owned by `owner`.
  void addApp(const std::string &path, const std::string &id, std::uint32_t owner = 0);
  void setDesktopAppId(std::int32_t pid, std::string id);
  void setDesktopEntryName(std::string desktopAppId, std::string name);
  // Property-list bytes that parse to `keys`; any other bytes do not parse.
  void putPlistBytes(std::string bytes, BundleKeys keys);
  int readCount() const;

private:
  mutable std::mutex mutex_;
  std::set<std::string> directories_;
  std::map<std::string, File> files_;
  std::map<std::int32_t, std::string> desktopIds_;
  std::map<std::string, std::string> desktopEntryNames_;
  std::map<std::string, std::vector<std::string>> entryPrograms_;
  std::map<std::pair<std::string, std::string>, std::optional<std::uint32_t>> entryUsers_;
  std::map<std::string, std::string> contents_;
  mutable int hashes_ = 0;
  std::map<std::string, BundleKeys, std::less<>> plists_;
  mutable int reads_ = 0;
  std::uint64_t nextInode_ = 1;
};

} // namespace qm::platform
