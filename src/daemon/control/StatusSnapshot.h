#pragma once

#include "daemon/beacons/BeaconReleaseStatus.h"
#include "daemon/control/StatusFeeds.h"
#include "daemon/core/BlockingState.h"

#include <optional>
#include <string>
#include <vector>

namespace qm {

// Everything the status reply reports about the engine, taken in one
// engine-queue block so that it describes one moment.
struct StatusSnapshot {
  BlockingState state;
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
};

} // namespace qm
