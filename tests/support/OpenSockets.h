#pragma once

// Which sockets the process holds open, by the kernel's name for each
// ("socket:[inode]"), for tests that show every socket a component took is
// closed once it is done, whatever other tests of the process still hold.

#include <filesystem>
#include <set>
#include <string>

namespace qm::testing {

// The name of the socket `fd` holds; empty for none.
inline std::string socketName(int fd) {
  std::error_code error;
  const std::string name =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
  return name.starts_with("socket:") ? name : std::string();
}

// Those of `names` some descriptor of the process still holds.
inline std::set<std::string> stillOpen(const std::set<std::string> &names) {
  std::set<std::string> open;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string name = std::filesystem::read_symlink(entry.path(), error).string();
    if (names.contains(name)) {
      open.insert(name);
    }
  }
  return open;
}

} // namespace qm::testing
