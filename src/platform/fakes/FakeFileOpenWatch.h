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
    watched_ = paths;
  }
  std::vector<FileOpened> takeOpened() override {
    std::lock_guard guard(lock_);
    return std::exchange(opened_, {});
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
};

} // namespace qm::platform
