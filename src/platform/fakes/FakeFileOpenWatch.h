/*
 * Gathers opens and a count of lost ones as a test reports them, and gives each to the code under
 * test once, through separate takes that reset only their own part. Reported opens are not
 * compared with the watched paths, so a test can also deliver one for a path nobody asked about.
 */
#pragma once

#include "platform/FileOpenWatch.h"

#include <mutex>
#include <utility>

namespace qm::platform {

// Opens a test reports, handed out once; remembers what it was asked to
// watch.
class FakeFileOpenWatch final : public FileOpenWatch {
public:
  void watch(const std::set<std::string> &paths) override {
    std::lock_guard guard(lock_);
    // Replaces the earlier set as a whole; paths missing from the new one are no longer watched.
    watched_ = paths;
  }
  std::vector<FileOpened> takeOpened() override {
    std::lock_guard guard(lock_);
    return std::exchange(opened_, {});
  }

  std::uint64_t takeLost() override {
    std::lock_guard guard(lock_);
    return std::exchange(lost_, 0);
  }

  void reportLost() {
    std::lock_guard guard(lock_);
    ++lost_;
  }
  void report(FileOpened opened) {
    std::lock_guard guard(lock_);
    opened_.push_back(opened);
  }
  std::set<std::string> watched() const {
    std::lock_guard guard(lock_);
    return watched_;
  }

private:
  mutable std::mutex lock_;
  std::set<std::string> watched_;
  std::vector<FileOpened> opened_;
  std::uint64_t lost_ = 0;
};

} // namespace qm::platform
