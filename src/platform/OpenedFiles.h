#pragma once

#include "base/files/Descriptor.h"

#include <optional>
#include <string>
#include <sys/types.h>

namespace qm::platform {

// Files opened once to be judged: what is told of each (which file it is,
// its bytes) is of the very file that was opened, wherever its path leads
// since.
class OpenedFiles {
public:
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
  };
  struct Opened {
    files::Descriptor descriptor;
    // None unless a regular file was opened.
    std::optional<Identity> regular;
    // The path names nothing: no file, or a folder on its way is missing.
    bool missing = false;
  };

  virtual ~OpenedFiles() = default;
  virtual Opened open(const std::string &path) = 0;
  // Whether the first `size` bytes of two files this opened are the same;
  // none when either cannot be read that far.
  virtual std::optional<bool> sameContents(const Opened &a, const Opened &b, off_t size) = 0;
};

} // namespace qm::platform
