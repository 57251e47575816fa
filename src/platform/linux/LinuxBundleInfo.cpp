/*
 * Finds out which app a file, folder or process belongs to, from property lists, desktop entries
 * and a process's cgroup. Property lists are read through one open descriptor, with a stamp taken
 * before and after, so that a caller can tell whether the file changed meanwhile; the hashing
 * methods use the same bracket but give no result on a mismatch. Desktop names come from the data
 * folders gathered at construction, while questions about programs go to an index that asks back
 * for its folders, including those of local users.
 */
#include "platform/linux/LinuxBundleInfo.h"

#include "platform/linux/DesktopAppId.h"
#include "platform/linux/FileDigest.h"
#include "platform/linux/ProcFile.h"

#include "base/files/AtomicFile.h"
#include "base/files/Descriptor.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <plist/plist.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace qm::platform {

namespace {

// Seconds and nanoseconds are folded into one number: 5 s and 7 ns become 5000000007. The change
// time is kept beside the modification time because a program can set the latter to any value, but
// not the former.
PlistStamp stampOf(const struct stat &info) {
  return PlistStamp{
      static_cast<std::int32_t>(info.st_dev),
      static_cast<std::uint64_t>(info.st_ino),
      static_cast<std::int64_t>(info.st_size),
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
      static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec,
      info.st_uid == 0,
      static_cast<std::uint32_t>(info.st_uid)};
}

// Local file systems whose stamps carry nanoseconds and whose inodes are
// stable, so an unchanged stamp proves an unchanged file. Network and FUSE
// file systems are read afresh every time.
bool stampsProveIdentity(int fd) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) {
    // A file system that can't be named counts as one whose stamps prove nothing.
    return false;
  }
  // f_type is signed on some platforms; the cast lets magic numbers with the top bit set compare
  // equal.
  switch (static_cast<unsigned long>(info.f_type)) {
  case EXT4_SUPER_MAGIC: // also ext2 and ext3
  case XFS_SUPER_MAGIC:
  case BTRFS_SUPER_MAGIC:
  case TMPFS_MAGIC:
  case F2FS_SUPER_MAGIC:
    return true;
  default:
    return false;
  }
}

std::optional<std::string> stringValue(plist_t dict, const char *key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) {
    return std::nullopt;
  }
  std::uint64_t length = 0;
  // The text belongs to the node, so it is copied below before the callers free the tree.
  const char *text = plist_get_string_ptr(node, &length);
  if (text == nullptr) {
    return std::nullopt;
  }
  return std::string(text, static_cast<std::size_t>(length));
}

} // namespace

bool LinuxBundleInfo::isDirectory(const std::string &path) const {
  // stat follows links, so a link to a directory counts as one.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::optional<PlistStamp> LinuxBundleInfo::regularFileStamp(const std::string &path) const {
  struct stat info {};
  // Links are followed here, unlike in readBundleIdentifier: a link to a regular file yields the
  // stamp of its target.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  return stampOf(info);
}

PlistRead LinuxBundleInfo::readBundleIdentifier(const std::string &path) const {
  PlistRead read;
  // The daemon reads as root from folders users own: a link or a FIFO put in
  // place of the file must lead nowhere and block nothing.
  const files::Descriptor file(
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) {
    return read;
  }
  const int fd = file.get();
  struct stat info {};
  // The checks run on the open descriptor and not on the path, so they hold for the very file that
  // is read below, even if the path is replaced meanwhile. A refusal leaves the result without id
  // and stamps.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) > maxPlistBytes) {
    return read;
  }
  read.before = stampOf(info);
  read.stampsTrustworthy = stampsProveIdentity(fd);

  // The buffer has the size the file had at the first stamp. A file that grows is cut there and
  // one that shrinks gives fewer bytes; the second stamp lets the caller notice.
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // Zero is the end of the file and a negative count an error; both keep what has arrived, and
    // the resize below drops the unused tail.
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  read.id = bundleIdentifierIn(bytes);

  // Taken after the last read, so a write during the loop shows up as a difference from the first
  // stamp.
  if (::fstat(fd, &info) == 0) {
    read.after = stampOf(info);
  }
  return read;
}

std::optional<std::string> LinuxBundleInfo::bundleIdentifierIn(std::string_view plistBytes) {
  // The limit also keeps the size within the 32 bits that libplist takes.
  if (plistBytes.empty() || plistBytes.size() > maxPlistBytes) {
    return std::nullopt;
  }
  plist_t root = nullptr;
  // libplist tells XML from binary by itself. The outcome is judged by root, which stays null when
  // nothing could be parsed.
  plist_from_memory(plistBytes.data(), static_cast<std::uint32_t>(plistBytes.size()), &root);
  if (root == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> id;
  if (plist_get_node_type(root) == PLIST_DICT) {
    id = stringValue(root, "CFBundleIdentifier-macos");
    if (!id) {
      id = stringValue(root, "CFBundleIdentifier");
    }
  }
  // The tree can go now, since stringValue returned copies.
  plist_free(root);
  return id;
}

std::optional<BundleKeys> LinuxBundleInfo::bundleKeysIn(std::string_view plistBytes) const {
  if (plistBytes.empty() || plistBytes.size() > maxPlistBytes) {
    return std::nullopt;
  }
  plist_t root = nullptr;
  plist_from_memory(plistBytes.data(), static_cast<std::uint32_t>(plistBytes.size()), &root);
  if (root == nullptr) {
    return std::nullopt;
  }
  std::optional<BundleKeys> keys;
  // A dictionary with neither key still gives a BundleKeys, with both fields empty; no result at
  // all means that the bytes hold no dictionary.
  if (plist_get_node_type(root) == PLIST_DICT) {
    keys = BundleKeys{stringValue(root, "CFBundleIdentifier"),
                      stringValue(root, "CFBundleExecutable")};
  }
  plist_free(root);
  return keys;
}

std::optional<std::string> LinuxBundleInfo::desktopAppId(std::int32_t pid) const {
  // A process that has ended has no such file any more, which then reads as no app id.
  const auto cgroup = procfs::readSmall("/proc/" + std::to_string(pid) + "/cgroup", 64 * 1024);
  return cgroup ? desktopAppIdFromCgroup(*cgroup) : std::nullopt;
}

LinuxBundleInfo::LinuxBundleInfo() {
  const auto fromEnv = [](const char *name) -> std::string {
    const char *value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
  };
  std::string dataHome = fromEnv("XDG_DATA_HOME");
  // A relative path counts as unset. The fallback takes the home from the password database for
  // the real user id, not from $HOME.
  if (dataHome.empty() || dataHome.front() != '/') {
    if (const passwd *user = ::getpwuid(::getuid()); user != nullptr && user->pw_dir != nullptr) {
      dataHome = std::string(user->pw_dir) + "/.local/share";
    } else {
      dataHome.clear();
    }
  }
  if (!dataHome.empty()) {
    // The user's own folder goes in first, because desktopEntryName stops at the first folder that
    // has the entry.
    dataFolders_.push_back(dataHome);
  }
  std::string dataDirs = fromEnv("XDG_DATA_DIRS");
  if (dataDirs.empty()) {
    dataDirs = "/usr/local/share:/usr/share";
  }
  // Splits at colons and skips empty or relative parts. With "/a::/b" the parts are [0,2), the
  // empty [3,3) and [4,6); start then becomes 7, past the size of 6, and the loop ends.
  for (std::size_t start = 0; start <= dataDirs.size();) {
    const auto end = std::min(dataDirs.find(':', start), dataDirs.size());
    std::string folder = dataDirs.substr(start, end - start);
    if (!folder.empty() && folder.front() == '/') {
      dataFolders_.push_back(std::move(folder));
    }
    start = end + 1;
  }
  dataFolders_.push_back("/var/lib/snapd/desktop");
  entries_ = std::make_shared<DesktopEntryIndex>([this] { return applicationFolders(); });
}

// Takes the folders as given: neither the environment nor the Snap folder adds to them. The index
// still covers the Flatpak exports and the users' homes, which applicationFolders appends.
LinuxBundleInfo::LinuxBundleInfo(std::vector<std::string> dataFolders)
    : dataFolders_(std::move(dataFolders)),
      entries_(std::make_shared<DesktopEntryIndex>([this] { return applicationFolders(); })) {}

std::vector<std::string> LinuxBundleInfo::localUserHomes(std::string_view passwd) {
  return LocalUserHomes::parse(passwd);
}

std::vector<DesktopEntryIndex::Folder> LinuxBundleInfo::applicationFolders() const {
  std::vector<DesktopEntryIndex::Folder> folders;
  for (const auto &folder : dataFolders_) {
    // No uid goes with these folders, in contrast to those of the homes below.
    folders.push_back({folder + "/applications", std::nullopt});
  }
  folders.push_back({"/var/lib/flatpak/exports/share/applications", std::nullopt});
  // Every local user's own entries: a user's app is blocked in any of their
  // sessions, and only in theirs. The password file is read directly:
  // getpwent's state is shared by the whole process.
  for (const auto &user : homes_->currentUsers()) {
    folders.push_back({user.home + "/.local/share/applications", user.uid});
    folders.push_back({user.home + "/.local/share/flatpak/exports/share/applications", user.uid});
  }
  return folders;
}

std::vector<std::string> LinuxBundleInfo::regularFilesIn(const std::string &directory) const {
  std::vector<std::string> files;
  DIR *dir = ::opendir(directory.c_str());
  if (dir == nullptr) {
    return files;
  }
  while (const dirent *entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // Once 256 files are collected the rest are passed over. Which ones make it depends on the
    // order of the directory, as sorting comes later.
    if (name == "." || name == ".." || files.size() >= 256) {
      continue;
    }
    std::string path = directory + "/" + std::string(name);
    if (regularFileStamp(path)) {
      files.push_back(std::move(path));
    }
  }
  ::closedir(dir);
  // readdir gives no fixed order; sorting makes the result repeatable for the same files.
  std::sort(files.begin(), files.end());
  return files;
}

namespace {

// What `read` makes of the file at `path`, only while it still has `expected`
// as its stamp before and after.
template <class Read>
auto readStamped(const std::string &path, const PlistStamp &expected, std::int64_t maxBytes,
                 const Read &read) -> decltype(read(0)) {
  // Links are followed, as in regularFileStamp, so a stamp taken through a link can match here.
  const files::Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) {
    return std::nullopt;
  }
  const int fd = file.get();
  const auto stampNow = [fd]() -> std::optional<PlistStamp> {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      return std::nullopt;
    }
    return stampOf(info);
  };
  // The reader must return an optional: an empty one stands for every failure here, and reset() is
  // called on it. The call inside decltype is never run.
  decltype(read(0)) result;
  // An empty stamp never equals the expected one, so a failed fstat or anything but a regular file
  // ends here without a read.
  if (stampNow() == expected && expected.size <= maxBytes) {
    result = read(fd);
    // Hashing a large file takes time; if it changed meanwhile, the result may mix old and new
    // bytes and is dropped.
    if (stampNow() != expected) {
      result.reset();
    }
  }
  return result;
}

} // namespace

std::optional<std::string> LinuxBundleInfo::contentSha256(const std::string &path,
                                                          const PlistStamp &expected) const {
  return readStamped(path, expected, maxHashedBytes, sha256OfOpenFile);
}

std::optional<ContentShape> LinuxBundleInfo::contentShape(const std::string &path,
                                                          const PlistStamp &expected,
                                                          const ShapeRead &shapeRead) const {
  return readStamped(path, expected, maxHashedBytes,
                     [&](int fd) { return contentShapeOfOpenFile(fd, shapeRead); });
}

std::map<std::int64_t, std::string>
LinuxBundleInfo::prefixSha256s(const std::string &path, const PlistStamp &expected,
                               const std::vector<std::int64_t> &lengths) const {
  // The map is wrapped in an optional only because readStamped needs one. A file that can't be
  // opened or has changed therefore gives an empty map.
  return readStamped(path, expected, maxHashedBytes,
                     [&](int fd) -> std::optional<std::map<std::int64_t, std::string>> {
                       return prefixSha256sOfOpenFile(fd, lengths);
                     })
      .value_or(std::map<std::int64_t, std::string>{});
}

std::vector<DesktopEntryRef> LinuxBundleInfo::desktopEntriesRunning(const std::string &path) const {
  return entries_->entriesRunning(path);
}

void LinuxBundleInfo::refreshDesktopEntries() const { entries_->refresh(); }

std::vector<EntryProgram>
LinuxBundleInfo::programsOfDesktopEntry(const std::string &desktopAppId) const {
  return entries_->programsOf(desktopAppId);
}

std::vector<std::string> LinuxBundleInfo::appFoldersIn(const std::string &directory) const {
  std::vector<std::string> folders;
  DIR *dir = ::opendir(directory.c_str());
  if (dir == nullptr) {
    return folders;
  }
  while (const dirent *entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // The length check leaves out an entry named just ".app".
    if (name.size() > 4 && name.ends_with(".app")) {
      std::string path = directory + "/" + std::string(name);
      if (isDirectory(path)) {
        folders.push_back(std::move(path));
      }
    }
  }
  ::closedir(dir);
  std::sort(folders.begin(), folders.end());
  return folders;
}

std::optional<std::string>
LinuxBundleInfo::desktopEntryName(const std::string &desktopAppId) const {
  // The id becomes part of a path: a slash could lead out of the folder, and a NUL byte would cut
  // the path short where it is passed on as a C string.
  if (desktopAppId.empty() || desktopAppId.front() == '.' ||
      desktopAppId.find('/') != std::string::npos || desktopAppId.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  for (const auto &folder : dataFolders_) {
    // Both file names are tried in one folder before the next folder gets its turn. The first file
    // that can be read decides, even when it turns out to have no name.
    for (const auto &file :
         {desktopAppId + ".desktop", desktopAppId + "_" + desktopAppId + ".desktop"}) {
      // Flatpak exports its entries as links: they are followed.
      if (const auto text =
              files::readFile(folder + "/applications/" + file, maxDesktopEntryBytes)) {
        return desktopEntryNameIn(*text, languages_);
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string>
LinuxBundleInfo::desktopEntryNameIn(std::string_view entry,
                                    const std::vector<std::string> &languages) {
  // The plain name, and the localised one of the best language found so far.
  std::optional<std::string> plain;
  std::optional<std::string> localised;
  // A rank is a position in the list of languages, and the list's size means no match so far.
  std::size_t localisedRank = languages.size();
  bool inMainGroup = false;
  for (std::size_t start = 0; start < entry.size();) {
    auto end = entry.find('\n', start);
    if (end == std::string_view::npos) {
      end = entry.size();
    }
    std::string_view line = entry.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (line.starts_with('[')) {
      // Each group header sets this anew, so names in action groups don't count, whether they
      // stand before or after the main group.
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inMainGroup || !line.starts_with("Name")) {
      continue;
    }
    std::string_view rest = line.substr(4);
    std::optional<std::string_view> language;
    if (rest.starts_with('[')) {
      const auto close = rest.find(']');
      if (close == std::string_view::npos) {
        continue;
      }
      // "Name[de]=Karten" splits into the language "de" and the rest "=Karten".
      language = rest.substr(1, close - 1);
      rest.remove_prefix(close + 1);
    }
    while (!rest.empty() && rest.front() == ' ') {
      rest.remove_prefix(1);
    }
    if (!rest.starts_with('=')) {
      continue; // "NameX="
    }
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() == ' ') {
      rest.remove_prefix(1);
    }
    // An empty name is passed over like a missing one, which leaves room for a language further
    // down the list.
    if (rest.empty()) {
      continue;
    }
    if (!language) {
      // The first plain name stays; later duplicates are ignored.
      if (!plain) {
        plain = std::string(rest);
      }
      continue;
    }
    // With "fr_FR", "fr", "de", a German name has rank 2 and is taken, and a French one with rank
    // 1 would replace it. A language not in the list gets rank 3, which is never below the
    // starting value. Of two names in the same language the first stays.
    const auto rank = static_cast<std::size_t>(
        std::find(languages.begin(), languages.end(), *language) - languages.begin());
    if (rank < localisedRank) {
      localisedRank = rank;
      localised = std::string(rest);
    }
  }
  // A localised name stands in for a group that has one.
  return localised && plain ? localised : plain;
}

} // namespace qm::platform
