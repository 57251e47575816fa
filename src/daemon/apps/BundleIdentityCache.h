#pragma once

#include "platform/BundleInfo.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qm::AppKillEnforcer {

// Bundle identifiers by app folder, trusted only while the property list they
// came from provably has not changed, and for at most a minute. Safe from any
// thread: `entries` is touched under the lock, files are read outside it.
class BundleIdentityCache {
public:
  struct Entry {
    std::string plistPath;
    platform::PlistStamp stamp;
    std::string id;
    std::uint64_t filledAt = 0;
    std::uint64_t lastHit = 0;
  };

  // An app folder's identifier and whose it is: a folder whose property list
  // a user owns is that user's own, and names only their processes.
  struct Found {
    std::string id;
    // nullopt: root's, everyone's.
    std::optional<std::uint32_t> user;
    bool operator==(const Found &) const = default;
  };

  static constexpr std::uint64_t lifetimeNs = 60'000'000'000;

  // The process's one cache.
  static std::shared_ptr<BundleIdentityCache> shared();

  // `now` is nanoseconds of the continuous clock.
  std::optional<std::string> bundleIdentifier(const platform::BundleInfo &bundles,
                                              const std::string &appPath, std::uint64_t now);
  std::optional<Found> bundleIdentity(const platform::BundleInfo &bundles,
                                      const std::string &appPath, std::uint64_t now);
  // Drops the entries not used for a minute.
  void prune(std::uint64_t now);
  std::size_t size() const;

  // Where an app keeps its property list: in the first of "Contents",
  // "Resources", "Support Files" that is a directory, else in the app folder
  // itself; "Info-macos.plist" before "Info.plist".
  static std::optional<std::string> infoPlistPath(const platform::BundleInfo &bundles,
                                                  const std::string &appPath);

private:
  mutable std::mutex lock_;
  std::map<std::string, Entry> entries_;
};

} // namespace qm::AppKillEnforcer
