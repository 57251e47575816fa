#pragma once

#include "platform/FileWatch.h"

#include <cstdint>

namespace qm::platform {

// FileWatch over inotify: one descriptor and one thread per subscription.
class InotifyFileWatch final : public FileWatch {
public:
  std::unique_ptr<Subscription> watchDirectories(const std::vector<std::string> &directories,
                                                 std::function<void()> onChange) override;
  std::optional<DirectoryWatch> watchDirectory(const std::string &path,
                                               std::function<void(Events)> onEvents) override;
  std::optional<FileIdentity> directoryIdentity(const std::string &path) const override;

  // The port's events of an inotify event mask.
  static Events eventsOf(std::uint32_t inotifyMask);
};

} // namespace qm::platform
