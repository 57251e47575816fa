#pragma once

#include <cstddef>
#include <dirent.h>
#include <fstream>
#include <string>

namespace qm::testing {

// How many threads of this process carry `name` (as the kernel shows it).
inline std::size_t namedThreadCount(const std::string &name) {
  std::size_t count = 0;
  DIR *tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) {
    return 0;
  }
  while (const dirent *entry = ::readdir(tasks)) {
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) {
      ++count;
    }
  }
  ::closedir(tasks);
  return count;
}

} // namespace qm::testing
