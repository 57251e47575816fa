#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

  // What one batch of events of a single watched directory held, as bits.
  enum Event : unsigned {
    entriesChanged = 1u << 0, // an entry created, deleted or renamed in or out
    deleted = 1u << 1,        // the directory itself was deleted
    moved = 1u << 2,          // the directory itself was renamed or moved
    unmounted = 1u << 3,      // its file system went away
    overflowed = 1u << 4,     // events were lost: anything may have changed
    ignored = 1u << 5,        // the system ended the watch
  };
  using Events = unsigned;
  // Events after which the watch no longer stands for what is at the path.
  static constexpr Events rearmEvents = deleted | moved | unmounted | overflowed | ignored;

  // The file that a path named when its watch was set.
  struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity &) const = default;
  };

  struct DirectoryWatch {
    std::unique_ptr<Subscription> subscription;
    // The directory actually watched, which a later stat can be compared with.
    FileIdentity identity;
  };

  virtual ~FileWatch() = default;

  // Watches every directory of the list that exists. `onChange` runs on a
  // thread of the watch, once per batch of events. nullptr when no directory
  // could be watched.
  virtual std::unique_ptr<Subscription>
  watchDirectories(const std::vector<std::string> &directories, std::function<void()> onChange) = 0;

  // Watches the one directory `path` names (links followed). `onEvents` runs
  // on a thread of the watch with the events of each batch. nullopt when the
  // path is not a directory or cannot be watched.
  virtual std::optional<DirectoryWatch> watchDirectory(const std::string &path,
                                                       std::function<void(Events)> onEvents) = 0;

  // The identity of the directory `path` names now (links followed); nullopt
  // when it names none.
  virtual std::optional<FileIdentity> directoryIdentity(const std::string &path) const = 0;
};

} // namespace qm::platform
