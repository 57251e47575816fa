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

} // namespace

std::vector<ProcessSightingCache::Sighting>
ProcessSightingCache::scan(const platform::ProcessTable &processes,
                           const platform::BundleInfo *bundles) {
  // Read before listing: a process started meanwhile moves it again.
  const auto newest = processes.newestPid();
  bool reuse = false;
  {
    std::lock_guard guard(lock_);
    reuse =
        newest && newest == listedNewestPid_ && scans_ + 1 - listedAtScan_ < listingRefreshScans;
  }
  std::vector<platform::ListedProcess> fresh;
  if (!reuse) {
    fresh = processes.listing();
  }
  std::lock_guard guard(lock_);
  const std::uint64_t scan = ++scans_;
  if (!reuse) {
    listed_ = std::move(fresh);
    listedNewestPid_ = newest;
    listedAtScan_ = scan;
  }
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
