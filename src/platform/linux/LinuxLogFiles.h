#pragma once

#include "platform/LogFiles.h"

namespace qm::platform {

// The log's files on this machine's file system.
class LinuxLogFiles : public LogFiles {
public:
  Opened open(const std::string &path, Open how, mode_t mode) override;
  int remove(const std::string &path) override;
  bool rename(const std::string &from, const std::string &to) override;
  std::optional<std::size_t> read(int input, std::span<char> into) override;
};

} // namespace qm::platform
