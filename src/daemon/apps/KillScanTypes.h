#pragma once

#include "daemon/autotrack/AutoTrackSessionState.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qm {

// The facts a kill scan tests again, per process, just before the signal.
enum class KillFence : std::uint8_t {
  stateGeneration,      // the engine's state generation is unchanged
  autoTrackEligibility, // the app's auto-track inputs are unchanged, no live session
};

// The engine's auto-track facts at one moment.
struct AutoTrackEligibilitySnapshot {
  // The facts alike for every app.
  struct CommonFacts {
    bool canRemainOpen = false;
    bool authTokenInvalid = false;
    std::optional<std::string> token;
    std::optional<std::string> deviceId;
    bool latched = false;
    bool beaconRelease = false;
    std::int64_t identityGeneration = 0;

    bool operator==(const CommonFacts &) const = default;
  };

  // The facts narrowed to one app.
  struct AppInputs {
    bool tracked = false;
    bool situationHard = false;
    // The app's sessions with closeConfirmed cleared: that flag alone
    // changes nothing for a kill.
    std::vector<AutoTrackSessionState> sessions;
    bool opening = false;
    CommonFacts common;

    bool operator==(const AppInputs &) const = default;
  };

  std::vector<std::string> tracked;
  std::set<std::string> situationHard;
  std::vector<AutoTrackSessionState> sessions;
  std::set<std::string> opening;
  CommonFacts common;

  AppInputs inputs(const std::string &app) const;
};

// What a scan captured when it was dispatched.
struct KillDispatchContext {
  std::int64_t stateGeneration = 0;
  AutoTrackEligibilitySnapshot snapshot;
  std::int64_t accountEpoch = 0;
};

// Tracked apps that run only nested in, or around, hard-blocked apps.
struct AutoTrackShadowingSets {
  std::set<std::string> shadowedTracked;
  // Shadowed tracked apps not blocked in their own right.
  std::set<std::string> shadowOnly;
  std::set<std::string> running;
  std::set<std::string> hard;
};

} // namespace qm
