#pragma once

#include "base/files/Descriptor.h"

#include <fcntl.h>
#include <unistd.h>

namespace qm::testing {

// The two ends of a pipe, each closed once by its owner; both empty when no
// pipe was made.
struct PipeEnds {
  files::Descriptor read;
  files::Descriptor write;
};

inline PipeEnds openPipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return {};
  }
  return {files::Descriptor(ends[0]), files::Descriptor(ends[1])};
}

} // namespace qm::testing
