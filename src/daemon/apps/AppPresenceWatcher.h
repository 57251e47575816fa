#pragma once

#include "base/dispatch/SerialQueue.h"
#include "daemon/removal/RemovalUser.h"
#include "platform/FileWatch.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// Watches on the folders the app can live in, so that its deletion or move
// triggers a re-check at once.
class AppPresenceWatching {
public:
  virtual ~AppPresenceWatching() = default;
  // Afterwards exactly those of `paths` that exist as directories are
  // watched; `onEvent` runs on `queue` for every batch of events.
  virtual void watch(const std::vector<std::string> &paths,
                     std::shared_ptr<dispatch::SerialQueue> queue,
                     std::function<void()> onEvent) = 0;
  virtual void stop() = 0;
};

// Has no lock: `watch`, `stop` and every event run on the one queue given to
// `watch`. A folder deleted, moved, unmounted or whose events were lost is
// watched again at its path, on whatever directory stands there now.
class AppPresenceWatcher final : public AppPresenceWatching,
                                 public std::enable_shared_from_this<AppPresenceWatcher> {
public:
  static std::shared_ptr<AppPresenceWatcher> create(std::shared_ptr<platform::FileWatch> fileWatch);
  ~AppPresenceWatcher() override;
  AppPresenceWatcher(const AppPresenceWatcher &) = delete;
  AppPresenceWatcher &operator=(const AppPresenceWatcher &) = delete;

  void watch(const std::vector<std::string> &paths, std::shared_ptr<dispatch::SerialQueue> queue,
             std::function<void()> onEvent) override;
  // Ends every watch; the queue and the callback stay set.
  void stop() override;

  // The folders to watch: Applications, each user's Applications and the
  // folder of the last known bundle, each once, all under `root`.
  static std::vector<std::string> paths(const std::string &root,
                                        const std::vector<RemovalUser> &users,
                                        const std::optional<std::string> &lastKnownBundlePath);

  // The paths watched now, sorted.
  std::vector<std::string> watchedPaths() const;

private:
  struct Watch {
    std::unique_ptr<platform::FileWatch::Subscription> subscription;
    platform::FileWatch::FileIdentity identity;
    // Tells this watch's events from those of an earlier one on the path.
    std::uint64_t serial = 0;
  };

  explicit AppPresenceWatcher(std::shared_ptr<platform::FileWatch> fileWatch)
      : fileWatch_(std::move(fileWatch)) {}

  void ensure(const std::string &path);
  void drop(const std::string &path);
  void handle(const std::string &path, std::uint64_t serial, platform::FileWatch::Events events);

  std::shared_ptr<platform::FileWatch> fileWatch_;
  std::map<std::string, Watch> watches_;
  std::shared_ptr<dispatch::SerialQueue> queue_;
  std::function<void()> onEvent_;
  std::uint64_t nextSerial_ = 1;
};

} // namespace qm
