/*
 * Lets a test trigger file change callbacks by hand. Each watch puts its callback in a shared
 * slot, held both by the lists here and by the subscription given to the caller; destroying the
 * subscription empties the slot, and firing skips empty ones. The public fields are set and read
 * by the test directly, without the lock.
 */
#pragma once

#include "platform/FileWatch.h"

#include <map>
#include <mutex>

namespace qm::fakes {

// Records what is watched; `fire` runs the live subscriptions' callbacks on
// the caller's thread. `failing` makes every watch fail. Single directories
// exist only as the test puts them into `directories`; `fireDirectory` hands
// events to the live watches of one path.
class FakeFileWatch final : public platform::FileWatch {
public:
  std::unique_ptr<Subscription> watchDirectories(const std::vector<std::string> &directories,
                                                 std::function<void()> onChange) override {
    std::lock_guard guard(lock_);
    // Checked before anything is recorded, so `watched` lists only the watches that succeeded.
    if (failing) {
      return nullptr;
    }
    watched.push_back(directories);
    auto callback = std::make_shared<std::function<void()>>(std::move(onChange));
    callbacks_.push_back(callback);
    return std::make_unique<Handle<void()>>(callback);
  }

  std::optional<DirectoryWatch> watchDirectory(const std::string &path,
                                               std::function<void(Events)> onEvents) override {
    std::lock_guard guard(lock_);
    const auto found = directories.find(path);
    if (failing || found == directories.end()) {
      return std::nullopt;
    }
    ++directoryWatchesSet;
    auto callback = std::make_shared<std::function<void(Events)>>(std::move(onEvents));
    directoryCallbacks_.emplace(path, callback);
    // Hands back the identity the directory had when the watch was set, so the caller can compare
    // it with a later directoryIdentity().
    return DirectoryWatch{std::make_unique<Handle<void(Events)>>(callback), found->second};
  }

  std::optional<FileIdentity> directoryIdentity(const std::string &path) const override {
    std::lock_guard guard(lock_);
    const auto found = directories.find(path);
    return found == directories.end() ? std::nullopt : std::optional(found->second);
  }

  void fire() {
    std::vector<std::shared_ptr<std::function<void()>>> live;
    {
      std::lock_guard guard(lock_);
      // The slots are copied so that callbacks run without lock_; one that sets a new watch would
      // otherwise deadlock. Such a new watch first runs at the next fire.
      live = callbacks_;
    }
    for (const auto &callback : live) {
      // Looked at just before the call, so a subscription dropped by an earlier callback of this
      // same round is no longer called.
      if (*callback) {
        (*callback)();
      }
    }
  }

  void fireDirectory(const std::string &path, Events events) {
    std::vector<std::shared_ptr<std::function<void(Events)>>> live;
    {
      std::lock_guard guard(lock_);
      // One path may have several watches, hence the multimap and the range.
      for (auto [at, end] = directoryCallbacks_.equal_range(path); at != end; ++at) {
        live.push_back(at->second);
      }
    }
    for (const auto &callback : live) {
      if (*callback) {
        (*callback)(events);
      }
    }
  }

  // Paths with a live single-directory watch, one entry per watch.
  std::vector<std::string> liveDirectoryWatches() const {
    std::lock_guard guard(lock_);
    std::vector<std::string> live;
    for (const auto &[path, callback] : directoryCallbacks_) {
      // Slots of ended watches stay in the map, so being listed there does not yet mean being
      // live.
      if (*callback) {
        live.push_back(path);
      }
    }
    return live;
  }

  bool failing = false;
  std::vector<std::vector<std::string>> watched;
  std::map<std::string, FileIdentity> directories;
  int directoryWatchesSet = 0;

private:
  template <class Signature> struct Handle final : Subscription {
    explicit Handle(std::shared_ptr<std::function<Signature>> callback)
        : callback_(std::move(callback)) {}
    // Empties the slot instead of removing it from the lists, so the handle needs no link back to
    // the watch object and may outlive it.
    ~Handle() override { *callback_ = nullptr; }
    std::shared_ptr<std::function<Signature>> callback_;
  };

  mutable std::mutex lock_;
  std::vector<std::shared_ptr<std::function<void()>>> callbacks_;
  std::multimap<std::string, std::shared_ptr<std::function<void(Events)>>> directoryCallbacks_;
};

} // namespace qm::fakes
