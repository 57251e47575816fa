#pragma once

#include "daemon/removal/RemovalUser.h"

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace qm {

// The local users, loaded at most once per `ttl` seconds of the caller's
// clock (and at once when that clock goes back). Loading may wait on the
// network (NSS), so it runs under its own lock: a caller that finds a fresh
// list never waits behind a load, and concurrent callers wait for one load.
class CachedRemovalUsers {
public:
  using Load = std::function<std::vector<RemovalUser>()>;

  explicit CachedRemovalUsers(Load load, double ttl = 5) : load_(std::move(load)), ttl_(ttl) {}

  // May be called from any thread, never under a lock the socket or the
  // engine waits on.
  std::vector<RemovalUser> get(double now);

private:
  struct Cached {
    double at = 0;
    std::vector<RemovalUser> users;
  };
  std::optional<std::vector<RemovalUser>> fresh(double now);

  Load load_;
  double ttl_;
  std::mutex loadLock_;
  std::mutex cacheLock_;
  std::optional<Cached> cached_;
};

} // namespace qm
