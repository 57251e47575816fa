/*
 * Keeps one directory watch per wanted folder and turns its events into a callback on the caller's
 * queue. `watch` drops what is no longer wanted and calls `ensure` for the rest; `ensure` compares
 * directory identities and arms a watch only where none fits. Events are posted to the queue and
 * reach `handle`, which discards those of replaced watches, re-arms where needed and then reports.
 */
#include "daemon/apps/AppPresenceWatcher.h"

#include "daemon/apps/AppPresenceScan.h"

#include <algorithm>
#include <set>

namespace qm {

// The constructor is private, which rules out make_shared; shared ownership is required because
// `ensure` uses `weak_from_this`.
std::shared_ptr<AppPresenceWatcher>
AppPresenceWatcher::create(std::shared_ptr<platform::FileWatch> fileWatch) {
  return std::shared_ptr<AppPresenceWatcher>(new AppPresenceWatcher(std::move(fileWatch)));
}

AppPresenceWatcher::~AppPresenceWatcher() { stop(); }

void AppPresenceWatcher::watch(const std::vector<std::string> &paths,
                               std::shared_ptr<dispatch::SerialQueue> queue,
                               std::function<void()> onEvent) {
  queue_ = std::move(queue);
  onEvent_ = std::move(onEvent);
  const std::set<std::string> wanted(paths.begin(), paths.end());
  std::erase_if(watches_, [&](const auto &entry) { return !wanted.contains(entry.first); });
  for (const auto &path : paths) {
    ensure(path);
  }
}

void AppPresenceWatcher::stop() { watches_.clear(); }

// Safe to repeat: a path whose directory is unchanged keeps its watch, one that is gone loses it.
void AppPresenceWatcher::ensure(const std::string &path) {
  if (!queue_) {
    return;
  }
  const auto identity = fileWatch_->directoryIdentity(path);
  if (!identity) {
    drop(path);
    return;
  }
  if (const auto found = watches_.find(path);
      found != watches_.end() && found->second.identity == *identity) {
    return;
  }
  drop(path);
  const std::uint64_t serial = nextSerial_++;
  // Only weak references are captured: the watcher owns the subscription, and a queued event must
  // not keep the watcher alive.
  auto watch = fileWatch_->watchDirectory(path, [weakSelf = weak_from_this(),
                                                 weakQueue = std::weak_ptr(queue_), path,
                                                 serial](platform::FileWatch::Events events) {
    if (const auto queue = weakQueue.lock()) {
      queue->async([weakSelf, path, serial, events] {
        if (const auto self = weakSelf.lock()) {
          self->handle(path, serial, events);
        }
      });
    }
  });
  if (watch) {
    watches_[path] = Watch{std::move(watch->subscription), watch->identity, serial};
  }
}

void AppPresenceWatcher::drop(const std::string &path) { watches_.erase(path); }

void AppPresenceWatcher::handle(const std::string &path, std::uint64_t serial,
                                platform::FileWatch::Events events) {
  const auto found = watches_.find(path);
  if (found == watches_.end() || found->second.serial != serial) {
    return;
  }
  if ((events & platform::FileWatch::rearmEvents) != 0) {
    // Dropping first matters: after an overflow the identity is unchanged, and `ensure` would keep
    // the old watch.
    drop(path);
    ensure(path);
  }
  if (onEvent_) {
    onEvent_();
  }
}

std::vector<std::string>
AppPresenceWatcher::paths(const std::string &root, const std::vector<RemovalUser> &users,
                          const std::optional<std::string> &lastKnownBundlePath) {
  std::vector<std::string> paths{root + "/Applications"};
  for (const auto &user : users) {
    paths.push_back(root + user.home + "/Applications");
  }
  if (lastKnownBundlePath && !AppPresenceScan::isExcluded(*lastKnownBundlePath)) {
    const auto slash = lastKnownBundlePath->find_last_of('/');
    const std::string parent = lastKnownBundlePath->substr(0, slash);
    // For "/Corvanta.app" the parent is empty, so the root itself is not watched.
    if (parent.starts_with("/") && parent != "/") {
      paths.push_back(root + parent);
    }
  }
  std::vector<std::string> unique;
  for (auto &path : paths) {
    if (std::find(unique.begin(), unique.end(), path) == unique.end()) {
      unique.push_back(std::move(path));
    }
  }
  return unique;
}

std::vector<std::string> AppPresenceWatcher::watchedPaths() const {
  std::vector<std::string> paths;
  for (const auto &[path, watch] : watches_) {
    paths.push_back(path);
  }
  return paths;
}

} // namespace qm
