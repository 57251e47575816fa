#pragma once

// Test files written as a packer or a sparse copy leaves them: bytes with
// holes that read as zeros yet hold no blocks, and read back through an
// open descriptor, as the process table reads a running file.

#include "base/files/Descriptor.h"

#include <cstddef>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qm::testing {

// Writes `bytes` at `path`, leaving holes where `holes` says (start, end;
// in order, not overlapping); false when any step fails.
inline bool writeWithHoles(const std::filesystem::path &path, const std::string &bytes,
                           const std::vector<std::pair<std::size_t, std::size_t>> &holes = {}) {
  const files::Descriptor file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file || ::ftruncate(file.get(), static_cast<off_t>(bytes.size())) != 0) {
    return false;
  }
  const auto put = [&](std::size_t from, std::size_t to) {
    return ::pwrite(file.get(), bytes.data() + from, to - from, static_cast<off_t>(from)) ==
           static_cast<ssize_t>(to - from);
  };
  std::size_t at = 0;
  for (const auto &[start, end] : holes) {
    if (!put(at, start)) {
      return false;
    }
    at = end;
  }
  return put(at, bytes.size());
}

// What `read` makes of `path` opened for reading (an invalid descriptor
// when it cannot be opened).
template <class Read>
auto readThroughDescriptor(const std::filesystem::path &path, const Read &read) {
  const files::Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return read(file.get());
}

} // namespace qm::testing
