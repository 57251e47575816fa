/*
 * Keeps one answer per pid and asks the platform only when none fits the executable path and the
 * last minute. Lookups go by the time of the fill, pruning by the time of the last hit.
 */
#include "daemon/apps/DesktopIdCache.h"

namespace qm::AppKillEnforcer {

std::shared_ptr<DesktopIdCache> DesktopIdCache::shared() {
  static const auto cache = std::make_shared<DesktopIdCache>();
  return cache;
}

std::optional<std::string> DesktopIdCache::desktopAppId(const platform::BundleInfo &bundles,
                                                        std::int32_t pid,
                                                        const std::string &executablePath,
                                                        std::uint64_t now) {
  {
    std::lock_guard guard(lock_);
    if (auto found = entries_.find(pid); found != entries_.end() &&
                                         found->second.executablePath == executablePath &&
                                         now - found->second.filledAt < lifetimeNs) {
      // filledAt stays as it was, so even a process looked up in every scan is read again after a
      // minute.
      found->second.lastHit = now;
      return found->second.id;
    }
  }
  // Read with the lock released, so other lookups need not wait; two callers that miss together
  // both read, and the later store stays.
  auto id = bundles.desktopAppId(pid);
  std::lock_guard guard(lock_);
  entries_[pid] = Entry{executablePath, id, now, now};
  return id;
}

void DesktopIdCache::forget(std::int32_t pid) {
  std::lock_guard guard(lock_);
  entries_.erase(pid);
}

void DesktopIdCache::prune(std::uint64_t now) {
  std::lock_guard guard(lock_);
  std::erase_if(entries_,
                [now](const auto &item) { return now - item.second.lastHit >= lifetimeNs; });
}

std::size_t DesktopIdCache::size() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

} // namespace qm::AppKillEnforcer
