/*
 * Answers questions about app folders, files, property lists and desktop entries from sets and
 * maps that a test fills beforehand. Setters and queries meet only in that state, and one mutex
 * guards it, so a test may change it while the code under test reads on another thread. An app is
 * kept in two places, its folders among the directories and its property list among the files; a
 * program likewise has a file entry and a separate content hash. Asking about something that was
 * not put in gives false, nullopt or an empty result.
 */
#include "platform/fakes/FakeBundleInfo.h"

#include <algorithm>

namespace qm::platform {

bool FakeBundleInfo::isDirectory(const std::string &path) const {
  std::lock_guard lock(mutex_);
  return directories_.contains(path);
}

std::optional<PlistStamp> FakeBundleInfo::regularFileStamp(const std::string &path) const {
  std::lock_guard lock(mutex_);
  const auto found = files_.find(path);
  return found == files_.end() ? std::nullopt : std::optional(found->second.stamp);
}

// Nothing is parsed: the bytes themselves are the key, so they must match those given to
// putPlistBytes exactly. The map's std::less<> comparator lets the string_view be looked up
// without first building a std::string.
std::optional<BundleKeys> FakeBundleInfo::bundleKeysIn(std::string_view plistBytes) const {
  std::lock_guard lock(mutex_);
  const auto found = plists_.find(plistBytes);
  return found == plists_.end() ? std::nullopt : std::optional(found->second);
}

void FakeBundleInfo::putPlistBytes(std::string bytes, BundleKeys keys) {
  std::lock_guard lock(mutex_);
  plists_.insert_or_assign(std::move(bytes), std::move(keys));
}

PlistRead FakeBundleInfo::readBundleIdentifier(const std::string &path) const {
  std::lock_guard lock(mutex_);
  // Counted before the lookup, so a read of an absent path also shows in readCount().
  ++reads_;
  const auto found = files_.find(path);
  if (found == files_.end()) {
    return {};
  }
  const File &file = found->second;
  PlistRead read{file.id, file.stamp, file.stamp, file.trustworthy};
  // Only the answer's later stamp moves, by one nanosecond. The stored stamp stays as it was, so
  // regularFileStamp() does not show the change and the next read reports it again.
  if (file.changesWhileRead) {
    read.after->mtimeNs += 1;
  }
  return read;
}

std::optional<std::string> FakeBundleInfo::desktopAppId(std::int32_t pid) const {
  std::lock_guard lock(mutex_);
  const auto found = desktopIds_.find(pid);
  return found == desktopIds_.end() ? std::nullopt : std::optional(found->second);
}

void FakeBundleInfo::addDirectory(const std::string &path) {
  std::lock_guard lock(mutex_);
  directories_.insert(path);
}

void FakeBundleInfo::putFile(const std::string &path, File file) {
  std::lock_guard lock(mutex_);
  files_[path] = std::move(file);
}

void FakeBundleInfo::addApp(const std::string &path, const std::string &id, std::uint32_t owner) {
  std::uint64_t inode = 0;
  {
    std::lock_guard lock(mutex_);
    directories_.insert(path);
    directories_.insert(path + "/Contents");
    // A fresh number for each call, so an app added again at the same path gets a property list
    // with another inode, as a replaced file would.
    inode = nextInode_++;
  }
  // Must come after the block above has released mutex_: putFile locks it again, and a std::mutex
  // cannot be locked twice by one thread. The root-owned flag follows from the owner, so 0 gives
  // true and 1000 gives false.
  putFile(path + "/Contents/Info.plist",
          File{PlistStamp{1, inode, 100, 1, 1, owner == 0, owner}, id});
}

void FakeBundleInfo::setDesktopAppId(std::int32_t pid, std::string id) {
  std::lock_guard lock(mutex_);
  desktopIds_[pid] = std::move(id);
}

int FakeBundleInfo::readCount() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

// Finds direct children only, in the sorted order of the set. For "/Applications" the prefix is
// "/Applications/": "/Applications/A.app" is kept, "/Applications/A.app/Contents" lacks the
// ending, and "/Applications/Tools/B.app" has a further slash after the prefix. `directory` is
// expected without a trailing slash, as one is added here.
std::vector<std::string> FakeBundleInfo::appFoldersIn(const std::string &directory) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> folders;
  const std::string prefix = directory + "/";
  for (const auto &path : directories_) {
    if (path.starts_with(prefix) && path.ends_with(".app") &&
        path.find('/', prefix.size()) == std::string::npos) {
      folders.push_back(path);
    }
  }
  return folders;
}

std::vector<std::string> FakeBundleInfo::regularFilesIn(const std::string &directory) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> found;
  const std::string prefix = directory + "/";
  for (const auto &[path, file] : files_) {
    if (path.starts_with(prefix) && path.find('/', prefix.size()) == std::string::npos) {
      found.push_back(path);
    }
  }
  return found;
}

std::optional<std::string> FakeBundleInfo::desktopEntryName(const std::string &desktopAppId) const {
  std::lock_guard lock(mutex_);
  const auto found = desktopEntryNames_.find(desktopAppId);
  return found == desktopEntryNames_.end() ? std::nullopt : std::optional(found->second);
}

void FakeBundleInfo::setDesktopEntryName(std::string desktopAppId, std::string name) {
  std::lock_guard lock(mutex_);
  desktopEntryNames_[std::move(desktopAppId)] = std::move(name);
}

} // namespace qm::platform

namespace qm::platform {

// Searches the entries backwards, from program to entry id. An entry appears once even if the
// program was added to it twice, and its user is nullopt when it speaks for everyone's processes.
std::vector<DesktopEntryRef> FakeBundleInfo::desktopEntriesRunning(const std::string &path) const {
  std::lock_guard lock(mutex_);
  std::vector<DesktopEntryRef> entries;
  for (const auto &[id, programs] : entryPrograms_) {
    if (std::find(programs.begin(), programs.end(), path) != programs.end()) {
      const auto user = entryUsers_.find({id, path});
      entries.push_back({id, user == entryUsers_.end() ? std::nullopt : user->second});
    }
  }
  return entries;
}

std::vector<EntryProgram>
FakeBundleInfo::programsOfDesktopEntry(const std::string &desktopAppId) const {
  std::lock_guard lock(mutex_);
  std::vector<EntryProgram> programs;
  if (const auto found = entryPrograms_.find(desktopAppId); found != entryPrograms_.end()) {
    for (const auto &program : found->second) {
      // at() would throw for an unknown pair, but addDesktopEntryProgram writes both maps under
      // one lock, so each listed program has its user here.
      programs.push_back({program, entryUsers_.at({desktopAppId, program})});
    }
  }
  return programs;
}

std::optional<std::string> FakeBundleInfo::contentSha256(const std::string &path,
                                                         const PlistStamp &expected) const {
  std::lock_guard lock(mutex_);
  // Counted before the checks, so a request refused for a stale stamp or missing content also adds
  // to hashCount().
  ++hashes_;
  const auto file = files_.find(path);
  const auto content = contents_.find(path);
  if (file == files_.end() || content == contents_.end() || !(file->second.stamp == expected)) {
    return std::nullopt;
  }
  return content->second;
}

void FakeBundleInfo::putProgram(const std::string &path, std::int64_t size, std::string sha256,
                                bool rootOwned, std::uint32_t owner) {
  std::lock_guard lock(mutex_);
  // The new inode makes the stamp differ from that of an earlier program at this path, even at the
  // same size. The identifier is nullopt because a program is not a property list.
  files_[path] = File{PlistStamp{1, nextInode_++, size, 1, 1, rootOwned, owner}, std::nullopt};
  contents_[path] = std::move(sha256);
}

int FakeBundleInfo::hashCount() const {
  std::lock_guard lock(mutex_);
  return hashes_;
}

void FakeBundleInfo::addDesktopEntryProgram(const std::string &desktopAppId,
                                            const std::string &program,
                                            std::optional<std::uint32_t> user) {
  std::lock_guard lock(mutex_);
  entryPrograms_[desktopAppId].push_back(program);
  // Adding the same pair again lists the program twice, while the later user replaces the earlier
  // one for both.
  entryUsers_[{desktopAppId, program}] = user;
}

} // namespace qm::platform
