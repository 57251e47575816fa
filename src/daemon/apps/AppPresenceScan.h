#pragma once

#include "daemon/apps/AppPresence.h"
#include "daemon/core/DaemonMode.h"
#include "daemon/removal/RemovalUser.h"
#include "platform/BundleInfo.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm::AppPresenceScan {

// The verdict on one bundle folder.
enum class Candidate : std::uint8_t {
  match,      // the app, complete
  noMatch,    // not the app
  unreadable, // looks like the app, cannot be read
  partial,    // looks like the app, a required file is missing
};

// The result of listing one folder.
struct Listing {
  enum class Kind : std::uint8_t {
    missing,      // the folder does not exist
    failed,       // it exists but cannot be examined or listed, or holds too many names
    notDirectory, // the path is not a real directory (a link counts as not one)
    entries,      // the sorted names of the bundle folders in it
  };
  Kind kind = Kind::missing;
  std::vector<std::string> entries;

  bool operator==(const Listing &) const = default;
};

struct Resolved {
  std::string rooted;   // the fully resolved path
  std::string unrooted; // the same path seen from inside the root
  bool operator==(const Resolved &) const = default;
};

inline constexpr std::size_t maxPlistBytes = 1024 * 1024;
// A user can fill a folder the scan lists: past these the reading is an
// observation failure, never an absence.
inline constexpr std::size_t maxNamesPerFolder = 4096;
inline constexpr std::size_t maxBundlesPerScan = 256;

std::string bundleIdentifier(DaemonMode mode);
std::string bundleFolderName(DaemonMode mode);

// Bundle folders are opened without following links: a link inside a bundle
// a user controls makes it unreadable (which can only mean "present").
Candidate candidate(const std::string &folder, const std::string &bundleIdentifier,
                    const std::string &bundleFolderName, const platform::BundleInfo &bundleInfo);
Listing children(const std::string &folder);
std::optional<Resolved> resolve(const std::string &path, const std::string &root);
// Removable media, trashes, a user's downloads, and paths that climb.
bool isExcluded(const std::string &path);

// The components of a path, empty ones dropped.
std::vector<std::string> pathComponents(const std::string &path);
// Under /media, /mnt or /run/media.
bool isOnRemovableMedia(const std::vector<std::string> &components);
// In the Downloads folder of a home under /home.
bool isInUserDownloads(const std::vector<std::string> &components);

// `root` is prepended to every probed path; empty in production.
AppPresence scan(DaemonMode mode, const std::string &root, const std::vector<RemovalUser> &users,
                 const std::optional<std::string> &lastKnownBundlePath,
                 const platform::BundleInfo &bundleInfo);

} // namespace qm::AppPresenceScan
