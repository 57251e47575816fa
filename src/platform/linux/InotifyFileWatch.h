#pragma once

#include "platform/FileWatch.h"

namespace qm::platform {

// FileWatch over inotify: one descriptor and one thread per subscription.
class InotifyFileWatch final : public FileWatch {
public:
  std::unique_ptr<Subscription> watchDirectories(const std::vector<std::string> &directories,
                                                 std::function<void()> onChange) override;
};

} // namespace qm::platform
