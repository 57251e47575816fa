#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace qm::platform {

// One open of a watched file, as the kernel reported it at the time: the
// process that opened it, however it named the file, and which file.
struct FileOpened {
  std::int32_t pid = 0;
  // The opener's start time (as ProcessTable gives it), read while the
  // kernel still held that very process: a later process on the pid differs.
  std::uint64_t startedAt = 0;
  // Whose process it is, for shares.
  std::uint32_t uid = 0;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  // Opened to be run (an exec), not only read.
  bool toRun = false;

  bool operator==(const FileOpened &) const = default;
};

// Which processes open a given set of files, told by the kernel as each
// open happens, so a later change of a link or a mount hides nothing.
class FileOpenWatch {
public:
  virtual ~FileOpenWatch() = default;
  // Watches exactly the files these paths lead to now (links followed),
  // marked again when a path comes to lead to another file.
  virtual void watch(const std::set<std::string> &paths) = 0;
  // The opens since the last call, oldest first.
  virtual std::vector<FileOpened> takeOpened() = 0;
  // How many times the kernel dropped opens (its queue was full) since the
  // last call: those openers were never told.
  virtual std::uint64_t takeLost() { return 0; }
};

} // namespace qm::platform
