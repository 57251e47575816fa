#pragma once

#include "base/json/Json.h"
#include "daemon/backend/BackendError.h"
#include "daemon/core/DisplayState.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm {

// The backend's whole view of one account's blocking policy at one moment
// (BackendSync::BlockingStateData). Dates stay text; their readers parse them.
struct BlockingStateData {
  // One open auto-track session of the account.
  struct ActiveSession {
    std::optional<std::string> id;
    std::optional<std::string> deviceId;
    std::optional<double> autoTrackUntilEpoch;
    std::optional<bool> isWeb;
    std::optional<std::string> trackedRef;
    std::optional<bool> reblockRequested;
    std::optional<bool> daemonOwned;

    bool operator==(const ActiveSession &) const = default;

    // Throws json::DecodeError for a member that fails the frame.
    static ActiveSession fromJson(const json::Json &object);
    json::Json toJson() const;
  };

  bool shouldBlock = false;
  double energy = 0;
  bool webBlockingEnabled = false;
  bool coinsEnabled = true;
  std::int64_t cooldownSeconds = 0;
  std::vector<std::string> blockedDomains;
  std::vector<std::string> blockedApps;
  std::vector<std::string> autoTrackDomains;
  std::vector<std::string> autoTrackApps;
  std::optional<double> energyRate;
  std::optional<double> energyBase;
  std::optional<std::string> energyBaseTime;
  std::optional<std::string> energyTaskTimerDeadlineAt;
  std::optional<double> energyTaskTimerRatePerSec;
  std::optional<std::string> penaltyStartsAt;
  std::optional<double> penaltyRateValue;
  std::optional<bool> calendarBlocking;
  std::optional<std::string> nextCalendarBlockAt;
  std::optional<std::string> calendarBlockEndsAt;
  DisplayState display;
  std::optional<std::string> webMeteringOwner;
  std::optional<std::vector<std::string>> meteredShouldServe;
  std::optional<bool> notifyMacosLowLp;
  std::optional<bool> notifyMacosNoLp;
  std::optional<bool> notifyMacosHighLp;
  std::optional<bool> notifyMacosAutoTrackStart;
  std::optional<bool> notifyMacosAutoTrackStop;
  std::optional<bool> notifyMacosAppBlocked;
  std::optional<double> lowLpThreshold;
  std::optional<double> highLpThreshold;
  std::optional<std::int64_t> userId;
  std::optional<std::vector<ActiveSession>> activeSessions;
  std::optional<std::int64_t> stateGen;
  std::optional<std::int64_t> enforcementGen;
  std::optional<std::vector<std::string>> situationBlockedDomains;
  std::optional<std::vector<std::string>> situationBlockedApps;
  std::optional<std::vector<std::string>> situationMeteredDomains;
  std::optional<std::vector<std::string>> situationMeteredApps;
  std::optional<bool> meteredLaneFrozen;
  std::optional<std::vector<std::int64_t>> situationActiveListIds;
  std::optional<std::vector<std::string>> deviceBlockedDomains;
  std::optional<std::vector<std::string>> deviceBlockedApps;
  std::optional<std::vector<std::string>> deviceAutoTrackDomains;
  std::optional<std::vector<std::string>> deviceAutoTrackApps;

  bool operator==(const BlockingStateData &) const = default;

  // All or nothing: any member that fails makes the whole frame fail.
  static std::variant<BlockingStateData, DecodeFailure> fromJson(const json::Json &frame);
  // The frame as the backend sends it (parse, then fromJson).
  static std::variant<BlockingStateData, DecodeFailure> decode(std::string_view bytes);
  // Every member under its key; absent members are left out.
  json::Json toJson() const;
};

} // namespace qm
