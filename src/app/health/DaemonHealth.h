#pragma once

#include "app/device-setup/DaemonError.h"
#include "app/device-setup/DaemonUpgradePolicy.h"
#include "base/BuildVersion.h"

#include <limits>
#include <optional>
#include <string>
#include <variant>

namespace qm {

// The daemon version this app ships and installs.
inline constexpr const char *kBundledDaemonVersion = BuildVersion::shortVersion.data();

// What the app has seen of the daemon, and what that says about it. All
// times are app-clock seconds. The device-setup coordinator owns one and
// feeds it on the main thread.
struct DaemonHealth {
  enum class LaunchCheck { notInstalled, notRunning, loaded };
  // notListening: the socket could not be connected to or written;
  // badReply: any other failure.
  enum class PollFailure { notListening, badReply };

  struct Success {
    double requestStartedAt = 0;
    std::optional<std::string> version;
    bool operator==(const Success &) const = default;
  };
  struct Failure {
    PollFailure kind = PollFailure::notListening;
    // Whether the daemon's program file existed when the failure came.
    bool binaryInstalled = false;
    double requestStartedAt = 0;
    bool operator==(const Failure &) const = default;
  };
  using LastEvent = std::variant<Success, Failure>;

  struct State {
    enum class Kind {
      running,
      checking,
      notInstalled,
      notRunning,
      turnedOffInSettings,
      starting,
      unreachable
    };
    Kind kind = Kind::checking;
    // Only for `running`.
    std::optional<std::string> version;
    std::optional<DaemonUpgradePolicy::Decision> upgrade;
    bool operator==(const State &) const = default;
  };

  // After a successful install the daemon is "starting" for this long.
  static constexpr double kGraceSeconds = 20.0;
  // A successful poll says "running" for this long after its request started.
  static constexpr double kSuccessFreshSeconds = 6.0;

  std::string bundledVersion = kBundledDaemonVersion;
  std::optional<LaunchCheck> launchCheck;
  std::optional<LastEvent> lastEvent;
  std::optional<double> graceStartedAt;
  bool installInFlight = false;
  // The service waits for the user's approval to start at all.
  bool backgroundItemRequiresApproval = false;
  double backgroundItemReadStartedAt = -std::numeric_limits<double>::infinity();
  double latestSuccessRequestStartedAt = -std::numeric_limits<double>::infinity();

  State state(double now) const;

  static PollFailure classify(const DaemonError &error);

  // Out-of-order poll results (an earlier request start than the last
  // event's) leave the last event alone.
  void recordPollSuccess(std::optional<std::string> version, double requestStartedAt);
  // True when the coordinator should read the background-item approval now.
  bool recordPollFailure(PollFailure kind, bool binaryInstalled, double requestStartedAt);
  // True when the coordinator should read the background-item approval now.
  bool recordLaunchCheck(LaunchCheck result);
  void startGrace(double now) { graceStartedAt = now; }
  void setInstallInFlight(bool running) { installInFlight = running; }
  // Dropped when an earlier reading, or a successful poll, started later.
  void recordBackgroundItemReading(double startedAt, bool requiresApproval);

  bool operator==(const DaemonHealth &) const = default;

private:
  bool acceptsPollStartedAt(double requestStartedAt) const;
};

// The case names the page and the log use: "running", "checking"...
const char *stateName(DaemonHealth::State::Kind kind);

} // namespace qm
