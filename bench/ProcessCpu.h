#pragma once

#include <sys/resource.h>

namespace qm::bench {

// The CPU time this process has used so far, user and system, in seconds:
// work done on other threads and waits for the disk are measured apart.
inline double processCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval &t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

} // namespace qm::bench
