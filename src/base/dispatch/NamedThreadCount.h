#pragma once

#include <chrono>
#include <cstddef>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>

namespace qm::dispatch::testing {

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

// Polls until that many threads carry `name`, or 10 s pass.
inline bool waitForNamedThreads(const std::string &name, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (namedThreadCount(name) != count) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

} // namespace qm::dispatch::testing
