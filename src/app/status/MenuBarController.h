#pragma once

#include "app/device-setup/BlockingStatus.h"
#include "app/device-setup/DaemonClient.h"
#include "app/device-setup/DaemonCredentialRecovery.h"
#include "app/device-setup/DaemonUpgradePolicy.h"
#include "app/removal/RemovalShellController.h"
#include "app/status/CoinNotices.h"
#include "app/status/MenuModelSink.h"
#include "app/status/SharedStatePublisher.h"
#include "app/status/TokenWatchdog.h"
#include "base/dispatch/SerialQueue.h"
#include "base/dispatch/Timer.h"
#include "base/json/Json.h"
#include "base/log/LogLine.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qm {

// The app's heartbeat: every 2 s it asks the daemon for its status and turns
// each answer, in a fixed order, into the menu, the device-setup health, the
// removal view, lock-in housekeeping, notices, the token watchdog and the
// shared block state. At most one poll is in flight: a tick that finds one
// still pending is skipped, so a slow daemon never gathers a queue of them.
// Everything but the socket exchange runs on the main queue.
class MenuBarController : public std::enable_shared_from_this<MenuBarController> {
public:
  static constexpr double kPollInterval = 2.0;

  // What the poll reads from and feeds to the rest of the app. An unset
  // seam is skipped.
  struct Env {
    std::shared_ptr<DaemonClient> daemonClient;
    std::shared_ptr<dispatch::SerialQueue> main;
    std::shared_ptr<MenuModelSink> menu;
    std::shared_ptr<RemovalShellController> removalShell;
    std::shared_ptr<SharedStatePublisher> sharedState;
    // App-clock seconds; and the uptime the credential recovery paces on.
    std::function<double()> appClock;
    std::function<double()> systemUptime;
    // "habitReminders.deliveryGeneration", 0 when absent.
    std::function<std::int64_t()> deliveryGeneration;

    // Device setup.
    std::function<std::optional<json::Json>()> makeFilterHealthReport;
    std::function<void(const std::optional<std::string> &version, double at)> recordPollSuccess;
    std::function<void(const DaemonError &error, double at)> recordPollFailure;
    std::function<bool()> installInFlight;
    std::function<std::optional<double>()> graceStartedAt;
    // Whether the blocking service counts as not installed at `now`.
    std::function<bool(double now)> daemonNotInstalled;
    std::function<void(bool held)> setUpgradeHeld;
    std::function<void(const std::optional<std::string> &)> handleFilterHealthResult;
    std::function<void(const DaemonUpgradePolicy::Decision &)> offerDaemonUpdate;
    std::function<void()> readFilterConfiguration;

    // Lock-in.
    std::function<void(const std::optional<std::string> &apiBaseUrl)> apiBaseChanged;
    std::function<void(std::optional<double> deletedAt)> accountDeletedAt;

    // Notices: coin notices, and the feeds' notices in their fixed order.
    std::function<void(const CoinNotices::Notice &)> postCoinNotice;
    std::function<void(const BlockingStatus &, std::int64_t generation, double polledAt)>
        handleNotices;

    // The page: run a script in the main window, and ask the shell to reload
    // the page from its origin (true when it started).
    std::function<void(const std::string &script)> runPageScript;
    std::function<bool()> recoverShell;

    // The daemon refused the app's poll as unauthorized: asked once when a
    // run of such refusals starts, since a program replaced under the app
    // is what turns it from known to unknown.
    std::function<void()> pollRefused;
    // Whether this app's program is no longer at the path it started from
    // (moved away or deleted while it runs), asked at each refused poll.
    std::function<bool()> programGone;

    log::Sink errorLine = log::stderrSink();
  };

  static std::shared_ptr<MenuBarController> create(Env env);
  explicit MenuBarController(Env env);

  // The first poll at once, then one every 2 s for the controller's life.
  void startPolling();
  void pollTick();
  // Starts one poll unless one is still pending; true when it started.
  bool startStatusPoll();
  void handleStatus(const DaemonResult<BlockingStatus> &result, std::int64_t generation,
                    double requestStartedAt, double polledAt);
  void publishSharedState(SharedBlockState state);
  void handleAuthTokenInvalid(bool invalid);

  bool pollInFlight() const { return pollInFlight_; }
  bool blockingActive() const { return blockingActive_; }
  std::optional<double> lastEnergy() const { return lastEnergy_; }
  const TokenWatchdog::State &watchdog() const { return watchdog_; }

  static constexpr const char *kTokenRefreshScript =
      "window.dispatchEvent(new CustomEvent('quillmarch_token_refresh'));";

private:
  void handleFailure(const DaemonError &error, double requestStartedAt);
  void handleSuccess(const BlockingStatus &status, std::int64_t generation, double polledAt,
                     double requestStartedAt);
  void applyWatchdogStep(const TokenWatchdog::Step &step);
  void updateMenu(const BlockingStatus &status);
  // Shows the removal line while the removal shell shows one asked for or
  // under way, hides it otherwise.
  void updateRemovalLine();
  double now() const;

  Env env_;
  std::unique_ptr<dispatch::Timer> timer_;
  bool pollInFlight_ = false;
  bool blockingActive_ = false;
  std::optional<double> lastEnergy_;
  DaemonCredentialRecovery credentialRecovery_;
  TokenWatchdog::State watchdog_;
  // Since the last status the daemon served, it has refused the poll as
  // unauthorized and `pollRefused` was told.
  bool refusalTold_ = false;
  // Since then, the refusals were for an app moved away, and that was logged.
  bool programGoneLogged_ = false;
};

} // namespace qm
