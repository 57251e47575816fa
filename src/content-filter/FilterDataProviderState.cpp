#include "content-filter/FilterDataProvider.h"

namespace qm {

namespace {

const char *verdictName(DaemonLeasePolicy::Verdict verdict) {
  switch (verdict) {
  case DaemonLeasePolicy::Verdict::live:
    return "live";
  case DaemonLeasePolicy::Verdict::missing:
    return "missing";
  case DaemonLeasePolicy::Verdict::wrongBoot:
    return "wrongBoot";
  case DaemonLeasePolicy::Verdict::expired:
    return "expired";
  case DaemonLeasePolicy::Verdict::implausible:
    return "implausible";
  }
  return "missing";
}

// The daemon's terminal file after a removal: no lease and nothing to
// enforce (the floor lists do not count).
bool hasNoRules(const FilterEnforcementState &state) {
  return !state.shouldBlock && !state.enforce && state.blockedDomains.empty() &&
         state.blockedIPs.empty() && state.meteredIPPrefixes.empty() &&
         state.meteredDomains.empty();
}

} // namespace

void FilterDataProvider::logFileHealth(const FilterStateLoader::FileState &file) {
  const std::string &path = env_.statePath;
  switch (file.kind) {
  case FilterStateRead::Kind::ok:
    break;
  case FilterStateRead::Kind::untrusted:
    env_.log.error("ENFORCEMENT-HEALTH: filter_state.json UNTRUSTED (" + file.reason + ") at " +
                   path + " — retaining last-known-good");
    break;
  case FilterStateRead::Kind::missing:
    env_.log.error("ENFORCEMENT-HEALTH: filter_state.json MISSING at " + path +
                   " — retaining last-known-good (possible daemon-not-writing OR dev/prod path "
                   "mismatch)");
    break;
  case FilterStateRead::Kind::corrupt:
    env_.log.error("ENFORCEMENT-HEALTH: filter_state.json corrupt/undecodable/schema-skewed at " +
                   path + " — retaining last-known-good");
    break;
  }
}

std::shared_ptr<const FilterRules> FilterDataProvider::loadEnforcementState() {
  const FilterStateLoader::Current current = loader_->current();
  const DaemonLeaseClock clock = leaseClock_.current();

  std::lock_guard lock(stateLock_);
  // Once per change of the file's state, not once per flow.
  if (current.file && current.file != lastFileState_) {
    lastFileState_ = current.file;
    logFileHealth(*current.file);
  }
  const std::shared_ptr<const FilterRules> &candidate = current.trusted;
  if (!candidate) {
    return FilterRules::empty();
  }
  // The rules last stored are held there, so a pointer seen is never reused.
  if (candidate.get() != learntNameRulesSeen_) {
    learntNameRulesSeen_ = candidate.get();
    learntNameRules_.store(candidate);
  }
  const auto verdict = candidate->leaseVerdict(clock);
  // A lease the daemon could not renew because the disk refused its write
  // is no sign that it stopped: while it lives, its last state holds.
  const bool keptByLiveDaemon =
      verdict == DaemonLeasePolicy::Verdict::expired && env_.daemonAlive && env_.daemonAlive();
  if (keptByLiveDaemon != keptByLiveDaemon_) {
    keptByLiveDaemon_ = keptByLiveDaemon;
    if (keptByLiveDaemon) {
      env_.log.error("ENFORCEMENT-HEALTH: daemon lease expired but the daemon lives (its lease "
                     "could not be renewed on disk), enforcing its last state");
    } else {
      lastLeaseVerdict_.reset(); // what holds now is logged below
      held_.reset();
      heldFrom_.reset();
    }
  }
  if (keptByLiveDaemon) {
    return heldWhileDaemonLives(candidate, clock);
  }
  if (lastLeaseVerdict_ != verdict) {
    logLeaseVerdict(verdict, candidate->lists->state);
    lastLeaseVerdict_ = verdict;
  }
  // The same choice FilterEnforcementPolicy::resolve makes, kept on the
  // prepared copy instead of the state.
  return verdict == DaemonLeasePolicy::Verdict::live ? candidate : FilterRules::empty();
}

std::shared_ptr<const FilterRules>
FilterDataProvider::heldWhileDaemonLives(const std::shared_ptr<const FilterRules> &candidate,
                                         const DaemonLeaseClock &clock) {
  // Stretched a few seconds at a time, so every check downstream sees a live
  // lease, and one that lapses soon after the daemon is gone.
  constexpr std::uint64_t stretchNs = 10'000'000'000ULL;
  constexpr std::uint64_t renewWithinNs = 2'000'000'000ULL;
  if (heldFrom_ != candidate || !held_ ||
      held_->leaseUntilUptimeNs.value_or(0) < clock.uptimeNs + renewWithinNs) {
    LenientJson::Lease lease;
    lease.bootSessionUUID = clock.bootSessionUUID;
    lease.untilUptimeNs = clock.uptimeNs + stretchNs;
    held_ = FilterRules::withLease(*candidate, lease);
    heldFrom_ = candidate;
  }
  return held_;
}

void FilterDataProvider::logLeaseVerdict(DaemonLeasePolicy::Verdict verdict,
                                         const FilterEnforcementState &candidate) {
  if (verdict == DaemonLeasePolicy::Verdict::live) {
    env_.log.info("ENFORCEMENT-HEALTH: daemon lease live, enforcing");
  } else if (verdict == DaemonLeasePolicy::Verdict::missing && hasNoRules(candidate)) {
    env_.log.info(
        "ENFORCEMENT-HEALTH: removal terminal state (no lease, no rules), enforcing nothing");
  } else {
    env_.log.error(std::string("ENFORCEMENT-HEALTH: daemon lease ") + verdictName(verdict) +
                   ", failing OPEN (blocking service off or not running)");
  }
}

} // namespace qm
