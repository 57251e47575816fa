#pragma once

#include "platform/BundleInfo.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qm::AppKillEnforcer {

// The desktop's app id of each process, kept across scans while the process
// keeps its pid and executable, for at most a minute: reading it costs a
// kernel read per process and scan, several times what the rest of a scan
// costs. Kills never rest on a kept answer: a chosen process is read afresh
// before it counts. Safe from any thread.
class DesktopIdCache {
public:
  static constexpr std::uint64_t lifetimeNs = 60'000'000'000;

  static std::shared_ptr<DesktopIdCache> shared();

  // `now` is nanoseconds of the continuous clock.
  std::optional<std::string> desktopAppId(const platform::BundleInfo &bundles, std::int32_t pid,
                                          const std::string &executablePath, std::uint64_t now);
  // Forgets the answer for `pid` (it proved stale).
  void forget(std::int32_t pid);
  // Drops the entries of processes not looked up for a minute.
  void prune(std::uint64_t now);
  std::size_t size() const;

private:
  struct Entry {
    std::string executablePath;
    std::optional<std::string> id;
    std::uint64_t filledAt = 0;
    std::uint64_t lastHit = 0;
  };

  mutable std::mutex lock_;
  std::map<std::int32_t, Entry> entries_;
};

} // namespace qm::AppKillEnforcer
