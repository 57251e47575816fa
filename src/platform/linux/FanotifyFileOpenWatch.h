#pragma once

#include "base/files/Descriptor.h"
#include "platform/FileOpenWatch.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qm::platform {

// Opens of the watched files through fanotify: an inode mark on each, told
// with a pidfd of the opener, so the start time read for it is that
// process's. The descriptor is made once, at construction; where the kernel
// refuses it (no privilege, a namespace that forbids it) one line says so
// and nothing is watched: processes are then known by their paths and
// content alone. Every time the kernel drops opens (its queue is shared by
// every account's opens) is counted, and logged in at most a line a minute.
// A call takes a bounded part of the queue; the rest is told by later calls.
// Safe from any thread.
class FanotifyFileOpenWatch final : public FileOpenWatch {
public:
  static constexpr double lostLineEverySeconds = 60;

  // `now`: monotonic seconds, the steady clock's when empty.
  explicit FanotifyFileOpenWatch(std::function<void(std::string_view)> log,
                                 std::function<double()> now = {});
  FanotifyFileOpenWatch(const FanotifyFileOpenWatch &) = delete;
  FanotifyFileOpenWatch &operator=(const FanotifyFileOpenWatch &) = delete;

  bool watching() const { return fanotify_.valid(); }
  void watch(const std::set<std::string> &paths) override;
  std::vector<FileOpened> takeOpened() override;
  std::uint64_t takeLost() override;

private:
  std::function<void(std::string_view)> log_;
  files::Descriptor fanotify_;
  files::Descriptor procFolder_;
  std::mutex lock_;
  // Each watched path and the file it led to when marked.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> marked_;
  // Logs what was lost since the last line, when a minute has passed.
  void reportLost();

  std::function<double()> now_;
  // Times the kernel dropped opens: not yet taken, not yet logged, and when
  // the last line was written.
  std::uint64_t lostUntaken_ = 0;
  std::uint64_t lostUnlogged_ = 0;
  std::uint64_t lostInAll_ = 0;
  std::optional<double> lostLoggedAt_;
};

} // namespace qm::platform
