/*
 * Routes a chosen menu line to the window, to quitting, to the update check or to a set-up
 * operation. Set-up choices go to device setup's own hook when it is set; without it the three
 * handlers here run directly. Those handlers report through a completion and raise an alert on
 * failure, and their callbacks hold this object weakly, so an operation may outlast it. Most hooks
 * in Env are optional, and an unset one makes its choice do nothing or fail through the
 * completion.
 */
#include "app/status/MenuBarActions.h"

namespace qm {

std::shared_ptr<MenuBarActions> MenuBarActions::create(Env env) {
  return std::shared_ptr<MenuBarActions>(new MenuBarActions(std::move(env)));
}

void MenuBarActions::choose(MenuAction action) {
  switch (action) {
  case MenuAction::none:
    return;
  case MenuAction::openWindow:
    if (env_.userRetry) {
      env_.userRetry();
    }
    if (env_.presentWindow) {
      env_.presentWindow();
    }
    return;
  case MenuAction::reloadWindow:
    if (env_.userRetry) {
      env_.userRetry();
    }
    return;
  case MenuAction::quit:
    // Once a quit is held, terminate is not called again from here; the launch that held the quit
    // is the one to carry it through.
    if (quitHeldForInstall_) {
      log(kRepeatedQuitLogLine);
      return;
    }
    if (env_.terminate) {
      env_.terminate();
    }
    return;
  case MenuAction::installDaemon:
    // One menu action serves both installing and updating, so the standing offers are looked up at
    // the moment of the choice. With no update on offer it falls to the install, whether or not
    // that is offered.
    perform(offered(DeviceSetupAction::updateDaemon) ? DeviceSetupAction::updateDaemon
                                                     : DeviceSetupAction::installDaemon);
    return;
  case MenuAction::installFilter:
    // The settings go first when they are on offer; otherwise the choice is an activation.
    perform(offered(DeviceSetupAction::openFilterSettings) ? DeviceSetupAction::openFilterSettings
                                                           : DeviceSetupAction::activateFilter);
    return;
  case MenuAction::openFilterApprovalPane:
    perform(DeviceSetupAction::openFilterSettings);
    return;
  case MenuAction::checkForUpdates:
    if (env_.checkForUpdates) {
      env_.checkForUpdates();
    }
    return;
  }
}

bool MenuBarActions::offered(DeviceSetupAction action) const {
  if (env_.offered) {
    return env_.offered(action);
  }
  // Update and settings count as not offered here, so that choose falls to the install and the
  // activation.
  return action == DeviceSetupAction::installDaemon || action == DeviceSetupAction::activateFilter;
}

void MenuBarActions::perform(DeviceSetupAction action) {
  if (env_.perform) {
    env_.perform(action);
    return;
  }
  switch (action) {
  case DeviceSetupAction::installDaemon:
  case DeviceSetupAction::updateDaemon:
    // An update runs the same install as a first set-up. The empty completion is enough, because
    // failures raise their alert on their own.
    runDaemonInstall([](bool) {});
    return;
  case DeviceSetupAction::activateFilter:
    activateFilterFromTap([](FilterActivationOutcome) {});
    return;
  case DeviceSetupAction::openFilterSettings:
    openSettingsPane();
    return;
  }
}

// Calls completion with true only after a successful run; each early way out reports false. The
// request is built before the check for a running install, so a request error raises its alert
// even while another install is under way.
void MenuBarActions::runDaemonInstall(std::function<void(bool)> completion) {
  if (!env_.installFlight || !env_.makeInstallRequest) {
    completion(false);
    return;
  }
  auto request = env_.makeInstallRequest();
  if (auto *error = std::get_if<InstallerError>(&request)) {
    completion(false);
    showFailure("Installation Failed", error->description());
    return;
  }
  // An install already under way ends this call quietly: its own outcome will raise the alert if
  // one is needed.
  if (env_.installFlight->isInFlight()) {
    completion(false);
    return;
  }
  // When start returns false it must not have called the callback as well, or completion would run
  // twice.
  const bool started = env_.installFlight->start(
      std::get<DaemonInstallRequest>(request),
      [weak = weak_from_this(), completion](const platform::AdminRunOutcome &outcome) {
        auto self = weak.lock();
        // The outcome is reported as false even if the install succeeded, since nothing is left to
        // begin the startup grace.
        if (!self) {
          completion(false);
          return;
        }
        self->handleInstallOutcome(outcome, completion);
      });
  if (!started) {
    completion(false);
  }
}

// Handles the three ends of an administrator run: a cancelled prompt is only logged, a failure
// raises an alert, and a success opens the startup grace.
void MenuBarActions::handleInstallOutcome(const platform::AdminRunOutcome &outcome,
                                          const std::function<void(bool)> &completion) {
  using Kind = platform::AdminRunOutcome::Kind;
  switch (outcome.kind) {
  case Kind::cancelled:
    log("[DaemonInstall] administrator prompt cancelled by the user");
    completion(false);
    return;
  case Kind::failed:
    completion(false);
    // Queued at once (the presenter shows it on a later turn), so a held
    // quit that proceeds after this handler finds it waiting.
    showFailure(
        "Installation Failed",
        InstallerError{InstallerError::Kind::scriptFailed, outcome.failureText}.description());
    return;
  case Kind::succeeded:
    // The grace begins before completion runs, so whatever completion checks already finds the
    // service counted as starting.
    if (env_.beginStartupGrace) {
      env_.beginStartupGrace();
    }
    completion(true);
    return;
  }
}

// A missing hook and a destroyed object both reach completion as failures but raise no alert; only
// an outcome delivered through deliverActivationOutcome can do that.
void MenuBarActions::activateFilterFromTap(
    std::function<void(FilterActivationOutcome)> completion) {
  if (!env_.activateFilter) {
    completion({FilterActivationOutcome::Kind::failed, "The content filter cannot be set up."});
    return;
  }
  env_.activateFilter(FilterActivationOrigin::user,
                      [weak = weak_from_this(), completion](FilterActivationOutcome outcome) {
                        auto self = weak.lock();
                        if (!self) {
                          completion({FilterActivationOutcome::Kind::failed, "cancelled"});
                          return;
                        }
                        self->deliverActivationOutcome(outcome, completion);
                      });
}

void MenuBarActions::deliverActivationOutcome(
    const FilterActivationOutcome &outcome,
    const std::function<void(FilterActivationOutcome)> &completion) {
  // The note comes before completion, so a caller that looks at the filter's state there finds it
  // noted as on. Outcomes that are neither finished nor failed pass through without a note or an
  // alert.
  if (outcome.kind == FilterActivationOutcome::Kind::finished && env_.noteFilterEnabled) {
    env_.noteFilterEnabled();
  }
  completion(outcome);
  if (outcome.kind == FilterActivationOutcome::Kind::failed) {
    showFailure("Content Filter Failed", outcome.error);
  }
}

void MenuBarActions::openSettingsPane() {
  // No desktop has a settings page for a system content filter: the first
  // pane and its fallback are both missing, so the manual path is shown.
  log("[MenuBar] no settings page opened at all; showing the manual path");
  if (env_.alerts) {
    env_.alerts->present(
        {kSettingsOpenFailedMessage, kFilterManualPath, AlertContent::Style::warning, {}},
        AppAlertPresenter::kSettingsOpenFailed);
  }
}

// Nothing in this class takes the hold back, so the title and the flag stay for the rest of the
// object's life. The menu is used here without a test and must be set in Env.
void MenuBarActions::markQuitHeld() {
  quitHeldForInstall_ = true;
  env_.menu->setTitle(StatusMenu::kQuitLine, InstallQuitHold::kQuitItemTitle);
}

void MenuBarActions::showFailure(const std::string &message, const std::string &text) {
  if (env_.alerts) {
    env_.alerts->present({message, text, AlertContent::Style::warning, {}});
  }
}

void MenuBarActions::log(const std::string &line) const {
  if (env_.log) {
    env_.log(line);
  }
}

} // namespace qm
