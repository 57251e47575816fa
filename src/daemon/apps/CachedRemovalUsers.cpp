/*
 * Serves a kept list under one lock and refills it under another, looking again once the load lock
 * is held.
 */
#include "daemon/apps/CachedRemovalUsers.h"

namespace qm {

std::optional<std::vector<RemovalUser>> CachedRemovalUsers::fresh(double now) {
  std::lock_guard lock(cacheLock_);
  if (cached_ && now - cached_->at >= 0 && now - cached_->at < ttl_) {
    return cached_->users;
  }
  return std::nullopt;
}

std::vector<RemovalUser> CachedRemovalUsers::get(double now) {
  if (auto users = fresh(now)) {
    return std::move(*users);
  }
  std::lock_guard loading(loadLock_);
  // Another caller may have loaded while this one waited.
  if (auto users = fresh(now)) {
    return std::move(*users);
  }
  std::vector<RemovalUser> users = load_();
  std::lock_guard lock(cacheLock_);
  // Stamped with the time the caller passed in, so a slow load uses up part of the ttl.
  cached_ = Cached{now, users};
  return users;
}

} // namespace qm
