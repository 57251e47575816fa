/*
 * Looks on disk for the app's bundle and sums up what it saw as one presence reading. scan visits
 * the system Applications folder, then each user's, then the last known path, and hands every
 * bundle it meets to Findings, which classifies it through candidate and stops once the app is
 * found. Doubt is kept apart from absence: a failed listing or an exhausted limit must not read as
 * the app being gone. Paths may lie under a root prefix, so resolve also gives them without it,
 * the form isExcluded judges.
 */
#include "daemon/apps/AppPresenceScan.h"

#include "base/files/AtomicFile.h"
#include "base/files/Descriptor.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::AppPresenceScan {
namespace {

// O_NOFOLLOW makes the open fail if the last component is a link, and O_DIRECTORY if it is not a
// folder.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A trailing slash does not matter: "/a/X.app/" gives "X.app", and "/" gives an empty string.
std::string lastComponent(const std::string &path) {
  const auto components = pathComponents(path);
  return components.empty() ? std::string() : components.back();
}

bool isTrash(const std::string &component) {
  return component == ".Trash" || component == ".Trashes" || component.starts_with(".Trash-");
}

// The name comes from the property list and is looked up relative to the MacOS folder; a slash or
// a dot name would let it point somewhere else.
bool validExecutableName(const std::optional<std::string> &name) {
  return name && !name->empty() && name->find('/') == std::string::npos && *name != "." &&
         *name != "..";
}

// The readings of the bundles looked at during one scan.
class Findings {
public:
  // The bundle reader is held by reference and must outlive this object.
  Findings(std::string identifier, std::string folderName, const platform::BundleInfo &bundleInfo)
      : identifier_(std::move(identifier)), folderName_(std::move(folderName)),
        bundleInfo_(bundleInfo) {}

  // `followedLink`: the path was reached through a link a user controls, so
  // only an answer that keeps the app "present" may come from it.
  void look(const std::string &folder, bool followedLink = false) {
    if (present_) {
      return;
    }
    // Bundles beyond the limit stay unseen, so the scan counts as failed and not as proof of
    // absence.
    if (examined_ >= maxBundlesPerScan) {
      listingFailed_ = true;
      return;
    }
    ++examined_;
    switch (candidate(folder, identifier_, folderName_, bundleInfo_)) {
    // An unreadable bundle that may be the app counts as present, so a permission problem does not
    // pass for a removal.
    case Candidate::match:
    case Candidate::unreadable:
      present_ = true;
      break;
    case Candidate::partial:
      partial_ = partial_ || !followedLink;
      break;
    case Candidate::noMatch:
      break;
    }
  }
  void noteListingFailure() { listingFailed_ = true; }
  bool present() const { return present_; }

  // The order matters: a found app outweighs any failure, and a failure outweighs a partial
  // bundle, since the place that could not be listed might hold a complete one.
  AppPresence reading() const {
    if (present_) {
      return AppPresence::present;
    }
    if (listingFailed_) {
      return AppPresence::observationFailed;
    }
    return partial_ ? AppPresence::incomplete : AppPresence::absent;
  }

private:
  std::string identifier_;
  std::string folderName_;
  const platform::BundleInfo &bundleInfo_;
  std::size_t examined_ = 0;
  bool present_ = false;
  bool partial_ = false;
  bool listingFailed_ = false;
};

} // namespace

std::string bundleIdentifier(DaemonMode mode) {
  return mode == DaemonMode::dev ? "com.corvanta.QuillmarchMac.dev" : "com.corvanta.QuillmarchMac";
}

std::string bundleFolderName(DaemonMode mode) {
  return mode == DaemonMode::dev ? "CorvantaDev.app" : "Corvanta.app";
}

// Empty components are dropped, so "//Applications//X.app/" gives Applications and X.app. When no
// slash is left, find returns npos and min clamps it to the length, which ends the loop after the
// last component.
std::vector<std::string> pathComponents(const std::string &path) {
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) {
      components.push_back(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return components;
}

bool isOnRemovableMedia(const std::vector<std::string> &components) {
  return (!components.empty() && (components[0] == "media" || components[0] == "mnt")) ||
         (components.size() >= 2 && components[0] == "run" && components[1] == "media");
}

// Matches /home/<user>/Downloads and what lies below it; the user's name in the second place is
// not checked.
bool isInUserDownloads(const std::vector<std::string> &components) {
  return components.size() >= 3 && components[0] == "home" && components[2] == "Downloads";
}

// Until the property list has been read, only the folder's name can hint that this is the app, so
// a failure counts as partial or unreadable for a matching name and as no match for any other.
Candidate candidate(const std::string &folder, const std::string &bundleIdentifier,
                    const std::string &bundleFolderName, const platform::BundleInfo &bundleInfo) {
  // Case is ignored, so "corvanta.app" also counts as named like the app.
  const bool namedLikeApp =
      ::strcasecmp(lastComponent(folder).c_str(), bundleFolderName.c_str()) == 0;
  const Candidate looksUnreadable = namedLikeApp ? Candidate::unreadable : Candidate::noMatch;
  const Candidate looksPartial = namedLikeApp ? Candidate::partial : Candidate::noMatch;

  // Each step opens one component without following a link, so a link put
  // anywhere inside the bundle leads nowhere.
  const files::Descriptor bundle(::open(folder.c_str(), kDirectoryFlags));
  const files::Descriptor contents(
      bundle.valid() ? ::openat(bundle.get(), "Contents", kDirectoryFlags) : -1);
  // errno belongs to whichever open failed, as the second is not tried after the first fails.
  // ENOENT means a piece is missing; any other error means it may be there but could not be read.
  if (!contents.valid()) {
    return errno == ENOENT ? looksPartial : looksUnreadable;
  }
  struct stat info {};
  // A missing list is told apart here, before the open. If Info.plist is a link, this check passes
  // and the open below fails, which makes the bundle unreadable rather than partial.
  if (::fstatat(contents.get(), "Info.plist", &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? looksPartial : looksUnreadable;
  }
  // O_NONBLOCK keeps the open from hanging if the name turns out to be a FIFO.
  const files::Descriptor plist(::openat(
      contents.get(), "Info.plist", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  const auto bytes = plist.valid() ? files::readOpenFile(plist.get(), maxPlistBytes) : std::nullopt;
  const auto keys = bytes ? bundleInfo.bundleKeysIn(*bytes) : std::nullopt;
  if (!keys) {
    return looksUnreadable;
  }
  // From here on the folder's name no longer matters: a renamed copy of the
  // app is still the app.
  if (keys->identifier != bundleIdentifier || !validExecutableName(keys->executable)) {
    return Candidate::noMatch;
  }
  const files::Descriptor macos(::openat(contents.get(), "MacOS", kDirectoryFlags));
  if (!macos.valid()) {
    return errno == ENOENT ? Candidate::partial : Candidate::unreadable;
  }
  if (::fstatat(macos.get(), keys->executable->c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Candidate::partial : Candidate::unreadable;
  }
  // A link or a folder in the executable's place does not make a match.
  return S_ISREG(info.st_mode) ? Candidate::match : Candidate::noMatch;
}

Listing children(const std::string &folder) {
  struct stat info {};
  // lstat does not follow a link, so a linked folder is reported as notDirectory and the caller
  // decides whether to resolve it.
  if (::lstat(folder.c_str(), &info) != 0) {
    return {errno == ENOENT ? Listing::Kind::missing : Listing::Kind::failed, {}};
  }
  if (!S_ISDIR(info.st_mode)) {
    return {Listing::Kind::notDirectory, {}};
  }
  files::Descriptor opened(::open(folder.c_str(), kDirectoryFlags));
  if (!opened.valid()) {
    return {Listing::Kind::failed, {}};
  }
  DIR *directory = ::fdopendir(opened.get());
  if (directory == nullptr) {
    return {Listing::Kind::failed, {}};
  }
  // The directory stream closes the descriptor from here on.
  opened.release();
  std::vector<std::string> names;
  std::size_t seen = 0;
  bool failed = false;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent *entry = ::readdir(directory);
    if (entry == nullptr) {
      failed = errno != 0;
      break;
    }
    if (++seen > maxNamesPerFolder + 2) { // "." and ".." do not count
      failed = true;
      break;
    }
    const std::string name = entry->d_name;
    if (name.ends_with(".app")) {
      names.push_back(name);
    }
  }
  Listing listing{Listing::Kind::entries, {}};
  // Sorting makes the order of looking independent of the file system, and with it which bundles
  // fall within the scan's limit.
  if (!failed) {
    std::sort(names.begin(), names.end());
    for (const auto &name : names) {
      // Only real folders are kept; links and entries that vanished since the listing are dropped
      // silently.
      if (::fstatat(::dirfd(directory), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(info.st_mode)) {
        listing.entries.push_back(name);
      }
    }
  }
  ::closedir(directory);
  // A listing cut short returns no names at all, so a partial list cannot be taken for a full one.
  return failed ? Listing{Listing::Kind::failed, {}} : listing;
}

// Follows all links and gives the result with and without the root: with root "/r",
// "/r/Applications" yields "/Applications" as the unrooted form. A target outside the root gives
// nothing.
std::optional<Resolved> resolve(const std::string &path, const std::string &root) {
  const auto real = [](const std::string &p) -> std::optional<std::string> {
    char buffer[PATH_MAX];
    return ::realpath(p.c_str(), buffer) == nullptr ? std::nullopt
                                                    : std::optional<std::string>(buffer);
  };
  const auto resolved = real(path);
  if (!resolved) {
    return std::nullopt;
  }
  if (root.empty()) {
    return Resolved{*resolved, *resolved};
  }
  const auto resolvedRoot = real(root);
  // The added slash keeps "/r2/x" from passing as a path inside "/r".
  if (!resolvedRoot || !resolved->starts_with(*resolvedRoot + "/")) {
    return std::nullopt;
  }
  return Resolved{*resolved, resolved->substr(resolvedRoot->size())};
}

// Works on whole components, so a folder called "MyTrash" is not excluded. A relative path is,
// because its place cannot be judged.
bool isExcluded(const std::string &path) {
  if (!path.starts_with("/")) {
    return true;
  }
  const auto components = pathComponents(path);
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (components[i] == ".." || isTrash(components[i])) {
      return true;
    }
    // The XDG trash of a home: ~/.local/share/Trash.
    if (i + 2 < components.size() && components[i] == ".local" && components[i + 1] == "share" &&
        components[i + 2] == "Trash") {
      return true;
    }
  }
  return isOnRemovableMedia(components) || isInUserDownloads(components);
}

AppPresence scan(DaemonMode mode, const std::string &root, const std::vector<RemovalUser> &users,
                 const std::optional<std::string> &lastKnownBundlePath,
                 const platform::BundleInfo &bundleInfo) {
  const std::string folderName = bundleFolderName(mode);
  Findings findings(bundleIdentifier(mode), folderName, bundleInfo);

  const std::string applications = root + "/Applications";
  struct stat info {};
  // The usual folder goes first, so the limit cannot be used up before it is reached. The check
  // that it exists is needed: candidate would call a missing folder of this name partial, and the
  // reading would be incomplete instead of absent.
  if (::lstat((applications + "/" + folderName).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    findings.look(applications + "/" + folderName);
  }
  const Listing system = children(applications);
  // Even a missing system folder counts as a failure here, whereas a user without an Applications
  // folder is simply skipped below.
  if (system.kind != Listing::Kind::entries) {
    findings.noteListingFailure();
  }
  for (const auto &name : system.entries) {
    // Already looked at above; a second look would waste one of the limited examinations.
    if (name != folderName) {
      findings.look(applications + "/" + name);
    }
  }

  for (const auto &user : users) {
    if (findings.present()) {
      break;
    }
    const std::string folder = root + user.home + "/Applications";
    const Listing listing = children(folder);
    switch (listing.kind) {
    case Listing::Kind::missing:
      break;
    case Listing::Kind::failed:
      findings.noteListingFailure();
      break;
    case Listing::Kind::notDirectory: {
      // The user's own link, followed once as root: only a "present" may
      // come of it, and a target that cannot be listed notes nothing.
      const auto target = resolve(folder, root);
      if (target && !isExcluded(target->unrooted)) {
        for (const auto &name : children(target->rooted).entries) {
          findings.look(target->rooted + "/" + name, true);
        }
      }
      break;
    }
    case Listing::Kind::entries:
      for (const auto &name : listing.entries) {
        findings.look(folder + "/" + name);
      }
      break;
    }
  }

  // A last resort for an app kept outside the usual folders. If the path no longer exists, resolve
  // yields nothing and the reading stays as it was.
  if (!findings.present() && lastKnownBundlePath && !isExcluded(*lastKnownBundlePath)) {
    const auto target = resolve(root + *lastKnownBundlePath, root);
    if (target && !isExcluded(target->unrooted)) {
      // A path that resolved elsewhere went through a link.
      findings.look(target->rooted, target->unrooted != *lastKnownBundlePath);
    }
  }
  return findings.reading();
}

} // namespace qm::AppPresenceScan
