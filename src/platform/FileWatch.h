#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qm::platform {

// Notice of changes to the entries of directories: an entry created, removed,
// renamed in or out, written or re-permissioned. Watching the directory rather
// than a file sees a file replaced by rename or turned into a link.
class FileWatch {
public:
  // Stops the watch when destroyed; no callback runs after that returns.
  class Subscription {
  public:
    virtual ~Subscription() = default;
  };

  virtual ~FileWatch() = default;

  // Watches every directory of the list that exists. `onChange` runs on a
  // thread of the watch, once per batch of events. nullptr when no directory
  // could be watched.
  virtual std::unique_ptr<Subscription>
  watchDirectories(const std::vector<std::string> &directories, std::function<void()> onChange) = 0;
};

} // namespace qm::platform
