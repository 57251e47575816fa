#pragma once

#include "app/device-setup/DaemonInstallFlight.h"
#include "app/health/DeviceSetupAction.h"
#include "app/health/FilterManagerReducer.h"
#include "app/shell/AppAlertPresenter.h"
#include "app/shell/InstallQuitHold.h"
#include "app/status/StatusMenu.h"
#include "base/log/LogLine.h"

#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace qm {

// What the status item's lines do, and the handlers device setup calls to
// install the blocking service, activate the content filter and open the
// filter's settings, with the alerts they raise. Main thread only.
class MenuBarActions : public std::enable_shared_from_this<MenuBarActions> {
public:
  struct Env {
    std::shared_ptr<StatusMenu> menu;
    std::shared_ptr<AppAlertPresenter> alerts;
    std::shared_ptr<DaemonInstallFlight> installFlight;
    // The install's request, read from the disk when it is asked for.
    std::function<std::variant<DaemonInstallRequest, InstallerError>()> makeInstallRequest;
    // The content filter's activation through the filter manager.
    std::function<void(FilterActivationOrigin, std::function<void(FilterActivationOutcome)>)>
        activateFilter;
    // Device setup: its gated operation for a line the user chose (unset:
    // the handlers run directly), and the 20 s "starting" window after an
    // install and the note that the filter is on.
    std::function<void(DeviceSetupAction)> perform;
    std::function<void()> beginStartupGrace;
    std::function<void()> noteFilterEnabled;
    // Which of the set-up offers stand (unset: install and activate).
    std::function<bool(DeviceSetupAction)> offered;
    // The shell's user retry, the window brought forward, and the app asked
    // to quit (through the launch's quit hold).
    std::function<void()> userRetry;
    std::function<void()> presentWindow;
    std::function<void()> terminate;
    std::function<void()> checkForUpdates;
    log::Sink log;
  };

  static constexpr const char *kRepeatedQuitLogLine =
      "[DaemonInstall] quit already held: ignoring a repeated Quit";

  static std::shared_ptr<MenuBarActions> create(Env env);

  void choose(MenuAction action);

  // The three handlers of device setup.
  void runDaemonInstall(std::function<void(bool)> completion);
  void activateFilterFromTap(std::function<void(FilterActivationOutcome)> completion);
  void openSettingsPane();

  // The launch held a quit: the Quit line says so and repeated Quits only log.
  void markQuitHeld();
  bool quitHeldForInstall() const { return quitHeldForInstall_; }

  // The manual paths shown where a desktop has no settings page to open.
  static constexpr const char *kSettingsOpenFailedMessage = "The settings did not open";
  static constexpr const char *kFilterManualPath =
      "Turn on the Corvanta filter yourself: choose \"Content Filter\" in the Corvanta menu and "
      "confirm with your administrator password. The filter runs as the system service "
      "com.corvanta.QuillmarchMac.Sievelark.";

private:
  explicit MenuBarActions(Env env) : env_(std::move(env)) {}
  void perform(DeviceSetupAction action);
  bool offered(DeviceSetupAction action) const;
  void handleInstallOutcome(const platform::AdminRunOutcome &outcome,
                            const std::function<void(bool)> &completion);
  void deliverActivationOutcome(const FilterActivationOutcome &outcome,
                                const std::function<void(FilterActivationOutcome)> &completion);
  void showFailure(const std::string &message, const std::string &text);
  void log(const std::string &line) const;

  Env env_;
  bool quitHeldForInstall_ = false;
};

} // namespace qm
