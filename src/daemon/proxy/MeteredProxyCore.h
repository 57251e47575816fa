#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace qm {

// The metered proxy's store of challenges and issued capabilities. The proxy
// threads read it, so its tables are guarded by its own lock.
struct MeteredProxyCore {
  MeteredProxyCore(double challengeTTL, double capabilityIdleTTL,
                   std::function<double()> monotonicNow)
      : challengeTTL(challengeTTL), capabilityIdleTTL(capabilityIdleTTL),
        monotonicNow(std::move(monotonicNow)) {}

  double challengeTTL;
  double capabilityIdleTTL;
  std::function<double()> monotonicNow;

  std::mutex lock;
  // Issued capabilities by value, each with its last use in monotonic seconds.
  std::map<std::string, double> capabilitiesByValue;
};

} // namespace qm
