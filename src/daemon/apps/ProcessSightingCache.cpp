#include "daemon/apps/ProcessSightingCache.h"

#include "platform/ScriptInterpreter.h"

namespace qm::AppKillEnforcer {

namespace {

// Whether it is `pid`'s turn in a rotation of `period` scans: the pids spread
// the re-reads evenly over the scans.
bool turnOf(std::int32_t pid, std::uint64_t scan, std::uint64_t period) {
  return (static_cast<std::uint64_t>(pid) + scan) % period == 0;
}

bool samePath(const std::shared_ptr<const std::string> &a,
              const std::shared_ptr<const std::string> &b) {
  return a == b || (a && b && *a == *b);
}

// Whether the pids handed out after `listed` up to `newest` started no
// process that is still there: each is a thread of this process or has gone.
bool startedNoProcess(const platform::ProcessTable &processes, std::int64_t listed,
                      std::int64_t newest) {
  using PidUse = platform::ProcessTable::PidUse;
  if (newest < listed || newest - listed > ProcessSightingCache::newPidsLookedAt) {
    return false;
  }
  for (std::int64_t pid = listed + 1; pid <= newest; ++pid) {
    if (processes.pidUse(static_cast<std::int32_t>(pid)) == PidUse::other) {
      return false;
    }
  }
  return true;
}

} // namespace

std::vector<ProcessSightingCache::Sighting>
ProcessSightingCache::scan(const platform::ProcessTable &processes,
                           const platform::BundleInfo *bundles) {
  // Read before listing: a process started meanwhile moves it again.
  const auto newest = processes.newestPid();
  std::optional<std::int64_t> listedNewest;
  bool due = true;
  {
    std::lock_guard guard(lock_);
    listedNewest = listedNewestPid_;
    due = scans_ + 1 - listedAtScan_ >= listingRefreshScans;
  }
  const bool reuse =
      newest && listedNewest && !due &&
      (*newest == *listedNewest || startedNoProcess(processes, *listedNewest, *newest));
  std::vector<platform::ListedProcess> fresh;
  if (!reuse) {
    fresh = processes.listing();
  }
  std::lock_guard guard(lock_);
  const std::uint64_t scan = ++scans_;
  if (!reuse) {
    listed_ = std::move(fresh);
    listedAtScan_ = scan;
  }
  // The listing is complete up to the newest pid either way.
  listedNewestPid_ = newest;
  const auto &listed = listed_;
  std::vector<Sighting> sightings;
  sightings.reserve(listed.size());
  for (const auto &[pid, incarnation] : listed) {
    auto [at, added] = entries_.try_emplace(pid);
    Entry &entry = at->second;
    // No hint proves nothing: such a table is read in full every scan.
    if (added || incarnation == 0 || entry.incarnation != incarnation) {
      entry = Entry{incarnation, nullptr, std::nullopt, std::nullopt, false, false, scan, scan};
      added = true;
    }
    const bool young = scan - entry.firstScan < newProcessScans;
    const std::shared_ptr<const std::string> before = entry.executablePath;
    if (added || young || turnOf(pid, scan, executableRecheckScans)) {
      auto path = processes.executablePath(pid);
      // An unchanged answer keeps the text already shared.
      if (!path) {
        entry.executablePath = nullptr;
      } else if (!before || *before != *path) {
        entry.executablePath = std::make_shared<const std::string>(std::move(*path));
      }
      const auto name =
          entry.executablePath
              ? std::string_view(*entry.executablePath).substr(entry.executablePath->rfind('/') + 1)
              : std::string_view();
      entry.scriptPath =
          platform::isScriptInterpreter(name) ? processes.scriptPath(pid) : std::nullopt;
    }
    entry.lastScan = scan;
    const bool changed = !samePath(entry.executablePath, before);
    if (changed) {
      entry.provenProtected = false;
    }
    if (!entry.executablePath || entry.executablePath->empty()) {
      continue;
    }
    // Launchers may move a new process into its app's unit after starting it.
    if (bundles &&
        (!entry.desktopRead || young || changed || turnOf(pid, scan, desktopRecheckScans))) {
      entry.desktopAppId = bundles->desktopAppId(pid);
      entry.desktopRead = true;
    }
    sightings.push_back(
        {pid, entry.executablePath, entry.desktopAppId, entry.scriptPath, entry.provenProtected});
  }
  std::erase_if(entries_, [scan](const auto &item) { return item.second.lastScan != scan; });
  return sightings;
}

void ProcessSightingCache::forget(std::int32_t pid) {
  std::lock_guard guard(lock_);
  entries_.erase(pid);
}

void ProcessSightingCache::markProtected(std::int32_t pid) {
  std::lock_guard guard(lock_);
  if (const auto found = entries_.find(pid); found != entries_.end()) {
    found->second.provenProtected = true;
  }
}

std::size_t ProcessSightingCache::size() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

} // namespace qm::AppKillEnforcer
