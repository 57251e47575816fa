#pragma once

#include "app/device-setup/FeedEntries.h"
#include "app/device-setup/RemovalSnapshot.h"
#include "base/json/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// The daemon's answer to "get_status" as the app reads it, decoded afresh
// for every poll. Only "should_block" and "energy" can make it unreadable:
// every other member that has the wrong type reads as its absent value and
// is named in `ignoredMembers`, so one bad member or feed entry never
// blanks the app.
struct BlockingStatus {
  struct DisplayState {
    std::optional<std::string> blockReason;
    std::optional<std::string> activeTaskTitle;
    std::optional<double> activeTaskEarnRate;
    bool operator==(const DisplayState &) const = default;
  };
  struct AutoTrackSessionInfo {
    std::string bundleId;
    std::string sessionId;
    std::optional<double> budgetEndEpoch;
    bool operator==(const AutoTrackSessionInfo &) const = default;
  };
  struct WebAutoTrackSessionInfo {
    std::string domain;
    std::optional<std::string> sessionId; // none when the reply names none
    bool operator==(const WebAutoTrackSessionInfo &) const = default;
  };

  bool blocking = false;
  double energy = 0;
  std::vector<std::string> blockedDomains;
  std::vector<std::string> blockedIPs;
  std::vector<std::string> blockedApps;
  std::vector<std::string> autoTrackDomains;
  std::vector<std::string> autoTrackApps;
  std::vector<std::string> meteredIPPrefixes;
  std::vector<std::string> meteredDomains;
  std::optional<std::string> authToken;
  std::optional<std::string> apiBaseUrl;
  DisplayState display;
  std::optional<bool> notifyMacosLowLp;
  std::optional<bool> notifyMacosNoLp;
  std::optional<bool> notifyMacosHighLp;
  std::optional<bool> notifyMacosAutoTrackStart;
  std::optional<bool> notifyMacosAutoTrackStop;
  std::optional<bool> notifyMacosAppBlocked;
  std::optional<double> lowLpThreshold;
  std::optional<double> highLpThreshold;
  std::optional<bool> hasDeviceToken;
  std::optional<double> accountDeletedAt;
  std::optional<std::string> daemonBootId;
  std::optional<std::string> filterHealthResult;
  std::optional<bool> authTokenInvalid;
  // Absent, not empty, when the daemon sent none or an unreadable list.
  std::optional<std::vector<AutoTrackSessionInfo>> autoTrackSessions;
  std::vector<WebAutoTrackSessionInfo> webAutoTrackSessions;
  std::vector<PendingReminder> pendingReminders;
  std::optional<std::string> daemonVersion;
  std::vector<PendingAppRejection> pendingAppRejections;
  std::vector<PendingTaskResume> pendingTaskResumes;
  std::vector<PendingDepletion> pendingDepletions;
  std::vector<PendingLocalAlert> pendingLocalAlerts;
  std::optional<RemovalSnapshot> removal;
  std::optional<std::string> leaseBootSessionUUID;
  std::optional<std::uint64_t> leaseUntilUptimeNs;

  // Members present with a type the app cannot read, in reading order.
  std::vector<std::string> ignoredMembers;

  // Throws json::DecodeError when the reply is not an object or lacks a
  // Boolean "should_block" or a numeric "energy" (as every error reply of
  // the daemon does).
  static BlockingStatus decode(const json::Json &reply);

  // "[DeviceSetup] status: ignored unreadable <names>"; empty when none.
  std::string ignoredMembersLogLine() const;
};

} // namespace qm
