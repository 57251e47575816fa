#pragma once

#include "daemon/core/BlockingEngine.h"
#include "daemon/core/RealSystemClock.h"
#include "platform/Clocks.h"

#include <memory>
#include <sys/resource.h>

namespace qm::bench {

// The CPU time used so far, user and system, in seconds, by `who`
// (RUSAGE_SELF: the process; RUSAGE_THREAD: the calling thread).
inline double cpuSeconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  const auto seconds = [](const timeval &t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The CPU time this process has used so far: work done on other threads and
// waits for the disk are measured apart.
inline double processCpuSeconds() { return cpuSeconds(RUSAGE_SELF); }

// The CPU time the calling thread has used so far.
inline double threadCpuSeconds() { return cpuSeconds(RUSAGE_THREAD); }

// An engine on the real clocks whose tunnel registry touches no descriptor.
// It is never started, so it polls no backend.
inline std::shared_ptr<BlockingEngine>
engineWithoutTunnels(std::shared_ptr<const platform::Clocks> clocks,
                     BlockingEngine::Environment environment) {
  return BlockingEngine::create(std::make_shared<RealSystemClock>(std::move(clocks)),
                                std::make_shared<TunnelRegistry>(TunnelRegistry::SocketOps::inert(),
                                                                 std::nullopt,
                                                                 [](std::string_view) {}),
                                std::move(environment));
}

} // namespace qm::bench
