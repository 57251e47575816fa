#pragma once

#include "platform/FileOpenWatch.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace qm::platform {

// Opens of the watched files through fanotify: an inode mark on each, told
// with a pidfd of the opener, so the start time read for it is that
// process's. The descriptor is made once, at construction; where the kernel
// refuses it (no privilege, a namespace that forbids it) one line says so
// and nothing is watched: processes are then known by their paths and
// content alone. Safe from any thread.
class FanotifyFileOpenWatch final : public FileOpenWatch {
public:
  explicit FanotifyFileOpenWatch(std::function<void(std::string_view)> log);
  ~FanotifyFileOpenWatch() override;
  FanotifyFileOpenWatch(const FanotifyFileOpenWatch &) = delete;
  FanotifyFileOpenWatch &operator=(const FanotifyFileOpenWatch &) = delete;

  bool watching() const { return fanotify_ >= 0; }
  void watch(const std::set<std::string> &paths) override;
  std::vector<FileOpened> takeOpened() override;

private:
  std::function<void(std::string_view)> log_;
  int fanotify_ = -1;
  int procFolder_ = -1;
  std::mutex lock_;
  // Each watched path and the file it led to when marked.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> marked_;
  bool overflowLogged_ = false;
};

} // namespace qm::platform
