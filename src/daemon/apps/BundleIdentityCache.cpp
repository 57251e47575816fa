/*
 * Resolves an app folder to the identifier in its property list and the user owning that list,
 * rereading the file only when the cached answer is too old or its stamp differs. The lookup
 * copies the entry out under the lock, checks it unlocked, then answers from it or reads afresh.
 * Failed lookups are not stored, so the next call tries again.
 */
#include "daemon/apps/BundleIdentityCache.h"

#include "platform/AppBundleLayout.h"

namespace qm::AppKillEnforcer {

std::shared_ptr<BundleIdentityCache> BundleIdentityCache::shared() {
  static const auto cache = std::make_shared<BundleIdentityCache>();
  return cache;
}

namespace {

std::optional<std::uint32_t> userOf(const platform::PlistStamp &stamp) {
  return stamp.owner == 0 ? std::nullopt : std::optional(stamp.owner);
}

} // namespace

std::optional<std::string>
BundleIdentityCache::bundleIdentifier(const platform::BundleInfo &bundles,
                                      const std::string &appPath, std::uint64_t now) {
  auto found = bundleIdentity(bundles, appPath, now);
  return found ? std::optional(std::move(found->id)) : std::nullopt;
}

std::optional<BundleIdentityCache::Found>
BundleIdentityCache::bundleIdentity(const platform::BundleInfo &bundles, const std::string &appPath,
                                    std::uint64_t now) {
  std::optional<Entry> cached;
  {
    std::lock_guard guard(lock_);
    if (auto found = entries_.find(appPath); found != entries_.end()) {
      cached = found->second;
    }
  }
  // A hit does not renew filledAt: an entry filled at 5 s still answers at 64 s but is reread at
  // 65 s, however often it was used. A vanished file yields no stamp, which equals none stored.
  if (cached && now - cached->filledAt < lifetimeNs &&
      bundles.regularFileStamp(cached->plistPath) == cached->stamp) {
    std::lock_guard guard(lock_);
    // Looked up again because another thread may have erased the entry while the lock was
    // released.
    if (auto found = entries_.find(appPath); found != entries_.end()) {
      found->second.lastHit = now;
    }
    return Found{cached->id, userOf(cached->stamp)};
  }
  if (cached) {
    std::lock_guard guard(lock_);
    // Dropped before the reread, so a failure below leaves no stale entry behind.
    entries_.erase(appPath);
  }

  const auto plistPath = infoPlistPath(bundles, appPath);
  if (!plistPath) {
    return std::nullopt;
  }
  // Taken ahead of the read, to be compared with the stamps from around it.
  const auto stamp = bundles.regularFileStamp(*plistPath);
  if (!stamp) {
    return std::nullopt;
  }
  const platform::PlistRead read = bundles.readBundleIdentifier(*plistPath);
  if (!read.id) {
    return std::nullopt;
  }
  // A file that changed around the read, or on a file system whose stamps
  // prove nothing, still answers this once but is read again next time.
  if (read.before == stamp && read.after == stamp && read.stampsTrustworthy) {
    std::lock_guard guard(lock_);
    entries_[appPath] = Entry{*plistPath, *stamp, *read.id, now, now};
  }
  return Found{*read.id, userOf(*stamp)};
}

void BundleIdentityCache::prune(std::uint64_t now) {
  std::lock_guard guard(lock_);
  // Goes by last use, not by fill time as the lookup does.
  std::erase_if(entries_,
                [now](const auto &item) { return now - item.second.lastHit >= lifetimeNs; });
}

std::size_t BundleIdentityCache::size() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

std::optional<std::string> BundleIdentityCache::infoPlistPath(const platform::BundleInfo &bundles,
                                                              const std::string &appPath) {
  return platform::infoPlistPath(bundles, appPath);
}

} // namespace qm::AppKillEnforcer
