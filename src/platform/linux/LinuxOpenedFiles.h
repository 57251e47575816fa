#pragma once

#include "platform/OpenedFiles.h"

namespace qm::platform {

// Files of this machine, opened for reading.
class LinuxOpenedFiles : public OpenedFiles {
public:
  Opened open(const std::string &path) override;
  std::optional<bool> sameContents(const Opened &a, const Opened &b, off_t size) override;
};

} // namespace qm::platform
