#pragma once

#include "daemon/beacons/BeaconReleaseStatus.h"
#include "daemon/control/StatusFeeds.h"
#include "daemon/core/BlockingState.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace qm {

// Everything the status reply reports about the engine, taken in one
// engine-queue block so that it describes one moment.
struct StatusSnapshot {
  // The state's fields the reply reads (the others keep their defaults),
  // shared while they stay the same: a large policy is not copied per poll.
  std::shared_ptr<const BlockingState> state = std::make_shared<const BlockingState>();
  double energy = 0; // the live balance, not the stored one
  std::optional<bool> calendarBlocking;
  bool authTokenInvalid = false;
  std::optional<std::string> webMeteringOwner;
  BeaconReleaseStatus beaconRelease;
  std::vector<ReminderBuffer::Entry> pendingReminders;
  std::vector<AppRejectionBuffer::Entry> pendingAppRejections;
  // Without the resumes held back for a depletion notice still collecting.
  std::vector<TaskResumeBuffer::Entry> pendingTaskResumes;
  std::vector<LocalAlertBuffer::Served> pendingLocalAlerts;
  std::vector<DepletionFeedbackBuffer::Entry> pendingDepletions;
  std::optional<std::uint16_t> meteredProxyPort;
  bool syncedWebConfig = false;
};

// The fields of the state the status reply reads, as a tuple of references:
// compared to tell whether a view is still current, assigned to fill one.
template <typename State> auto statusFields(State &s) {
  return std::tie(
      s.shouldBlock, s.blockedDomains, s.blockedApps, s.autoTrackDomains, s.autoTrackApps,
      s.lastSync, s.authToken, s.apiBaseUrl, s.energy, s.webBlockingEnabled, s.resolvedIPs,
      s.meteredIPPrefixes, s.meteredDomains, s.blockReason, s.activeTaskTitle, s.activeTaskEarnRate,
      s.notifyMacosLowLp, s.notifyMacosNoLp, s.notifyMacosHighLp, s.notifyMacosAutoTrackStart,
      s.notifyMacosAutoTrackStop, s.notifyMacosAppBlocked, s.lowLpThreshold, s.highLpThreshold,
      s.autoTrackSessions, s.webSessions, s.webStopHolds, s.accountDeletedAt);
}

} // namespace qm
