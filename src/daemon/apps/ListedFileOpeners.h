#pragma once

#include "base/share/AccountedTable.h"
#include "platform/FileOpenWatch.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

namespace qm::AppKillEnforcer {

// The processes the kernel saw open a listed file, each known by its pid and
// start time: a shell that opens a script and then becomes the interpreter
// it feeds keeps both, so an interpreter that names no program file of its
// own (program text, a pipe) is judged as running the file it opened,
// wherever the file's path leads later. Kept while the process lives, in a
// table shared out by account. Safe from any thread.
class ListedFileOpeners {
public:
  static constexpr int maxProcesses = 4096;
  // Files one process is remembered to have opened.
  static constexpr std::size_t maxFilesEach = 8;

  struct File {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool toRun = false;

    bool operator<(const File &other) const {
      return std::tie(dev, ino, toRun) < std::tie(other.dev, other.ino, other.toRun);
    }
  };
  struct Opener {
    std::uint64_t startedAt = 0;
    std::set<File> files;
  };

  void add(const std::vector<platform::FileOpened> &opened);
  // What `pid` opened, when it is still the process that opened it.
  std::optional<Opener> opener(std::int32_t pid, std::uint64_t startedAt) const;
  // The pids remembered, for the scan to look at.
  std::vector<std::int32_t> pids() const;
  // Forgets the processes that ended: `startOf` gives what a pid's start
  // time is now.
  void forgetEnded(const std::function<std::optional<std::uint64_t>(std::int32_t)> &startOf);

private:
  mutable std::mutex lock_;
  // By pid, in the share of the process's account.
  AccountedTable<std::int32_t, Opener> openers_{maxProcesses};
};

} // namespace qm::AppKillEnforcer
