#pragma once

#include "app/health/ExtensionVersionOrder.h"
#include "app/shell/LaunchActivationOutcome.h"
#include "platform/AdminRunner.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qm {

enum class FilterActivationOrigin { launchUpgrade, user };
const char *filterActivationOriginName(FilterActivationOrigin origin);

// What an activation's caller receives.
struct FilterActivationOutcome {
  enum class Kind { failed, finished, needsApproval };
  Kind kind = Kind::failed;
  std::string error; // failed only
  bool operator==(const FilterActivationOutcome &) const = default;
};

// The life of one activation, told to the device-setup coordinator so the
// filter's own off time during a swap is not held against the user.
struct FilterActivationLifecycleEvent {
  enum class Kind { requested, started, ended };
  Kind kind = Kind::requested;
  std::string operationId;
  std::optional<ExtensionVersionOrder::Version> target; // requested only
  bool completesAfterReboot = false;                    // ended only
  bool operator==(const FilterActivationLifecycleEvent &) const = default;
};

// The content-filter manager's decisions: its state and one event in, the
// next state and what to do out. On this system activating and removing the
// filter are runs of the administrator helper; the manager never asks for
// administrator rights at launch.
namespace FilterManagerReducer {

struct Activation {
  std::string operationId;
  FilterActivationOrigin origin = FilterActivationOrigin::user;
  bool operator==(const Activation &) const = default;
};

struct State {
  bool completionWaiting = false;
  bool activationSubmittedThisLaunch = false;
  std::optional<LaunchActivationOutcome> launchOutcome;
  std::optional<Activation> current;
  std::optional<double> activationEndedAt; // app clock
  bool removalRunning = false;
  bool operator==(const State &) const = default;
};

struct Activate {
  FilterActivationOrigin origin = FilterActivationOrigin::user;
  std::string operationId; // fresh, lower-case UUID
  std::optional<ExtensionVersionOrder::Version> bundledVersion;
};
// The helper's activate run of `operationId` ended.
struct ActivationRan {
  std::string operationId;
  platform::AdminRunOutcome outcome;
  double now = 0;
};
struct SettleLaunch {
  LaunchActivationOutcome outcome;
  std::string detail;
};
struct Remove {};
// The helper's remove run ended; it succeeds only once the unit is gone.
struct RemovalRan {
  platform::AdminRunOutcome outcome;
};
using Event = std::variant<Activate, ActivationRan, SettleLaunch, Remove, RemovalRan>;

struct Decision {
  // Called with the waiting completion (taken out first), if any.
  std::optional<FilterActivationOutcome> completeWaiting;
  // Called with the completion that came with this Activate event.
  std::optional<FilterActivationOutcome> completeNew;
  // Keep this Activate event's completion as the waiting one.
  bool keepNewCompletion = false;
  bool runActivateHelper = false;
  std::vector<FilterActivationLifecycleEvent> lifecycle;
  // The launch outcome settled now: tell the observers.
  std::optional<LaunchActivationOutcome> launchSettled;
  bool runRemoveHelper = false;
  std::optional<bool> completeRemoval; // the waiting removal's result
  std::optional<bool> refuseRemoval;   // this Remove event's caller, at once
  std::vector<std::string> logLines;
  bool operator==(const Decision &) const = default;
};

struct Step {
  State state;
  Decision decision;
};

Step reduce(State state, const Event &event);

// The filter in place keeps running; only its replacement waits.
inline constexpr const char *kLaunchSkippedDetail =
    "the filter in place stays until the next activation you ask for (replacing it needs an "
    "administrator prompt, which the app never shows at launch)";
inline constexpr const char *kLaunchSkippedError =
    "Replacing the content filter at launch needs an administrator prompt; it was skipped.";
inline constexpr const char *kSupersededError =
    "A newer activation of the content filter took this one's place.";
inline constexpr const char *kCancelledError = "The password window was closed.";

} // namespace FilterManagerReducer

} // namespace qm
