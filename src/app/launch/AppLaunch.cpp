#include "app/launch/AppLaunch.h"

#include "app/launch/IncomingLink.h"
#include "app/shell/LoginWindowDecision.h"

namespace qm {

namespace {

template <class F, class... Args> void runIfSet(const F &step, Args &&...args) {
  if (step) {
    step(std::forward<Args>(args)...);
  }
}

} // namespace

std::shared_ptr<AppLaunch> AppLaunch::create(std::shared_ptr<dispatch::SerialQueue> main,
                                             Steps steps) {
  return std::shared_ptr<AppLaunch>(new AppLaunch(std::move(main), std::move(steps)));
}

bool AppLaunch::finishLaunching() {
  runIfSet(steps_.startCrashReporting);
  if (steps_.enforceInstallLocation && !steps_.enforceInstallLocation()) {
    return false;
  }
  launched_ = true;
  runIfSet(steps_.readLockInProcessStart);
  runIfSet(steps_.installNotificationSounds);
  runIfSet(steps_.startUpdater);
  runIfSet(steps_.createWindow);
  windowCreated_ = true;
  runIfSet(steps_.observeRemoval);
  const std::weak_ptr<AppLaunch> weak = weak_from_this();
  runIfSet(steps_.installSetupTapHandler, [weak](DeviceSetupAction action) {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    self->registerLoginItem(action);
    if (action == DeviceSetupAction::installDaemon || action == DeviceSetupAction::updateDaemon) {
      runIfSet(self->steps_.registerNativeMessagingAfterTap);
    }
  });
  runIfSet(steps_.awaitLaunchActivation, [weak](LaunchActivationOutcome outcome) {
    if (auto self = weak.lock()) {
      self->settleLaunchActivation(outcome);
    }
  });
  main_->asyncAfter(kReleaseDeadlineSeconds, [weak] {
    if (auto self = weak.lock()) {
      self->releaseShellAtDeadline();
    }
  });
  runIfSet(steps_.createMenuBar);
  if (steps_.secondsSinceLogin) {
    steps_.secondsSinceLogin([weak](std::optional<double> seconds) {
      if (auto self = weak.lock()) {
        self->decideWindowAtLogin(seconds);
      }
    });
  } else {
    decideWindowAtLogin(std::nullopt);
  }
  runIfSet(steps_.prepareShell);
  runIfSet(steps_.registerNativeMessagingAtLaunch);
  checkDaemonAtLaunch();
  return true;
}

void AppLaunch::decideWindowAtLogin(std::optional<double> secondsSinceLogin) {
  const auto decision = LoginWindowDecision::decide(secondsSinceLogin);
  log(decision.logLine);
  if (decision.showsWindow) {
    runIfSet(steps_.presentWindow);
  }
  if (launchLinkPending_) {
    launchLinkPending_ = false;
    log("[URLScheme] open/device-setup launched the app: bringing the window to the front");
    bringForwardForLink();
  }
}

void AppLaunch::bringForwardForLink() {
  runIfSet(steps_.presentWindow);
  runIfSet(steps_.parkDeviceSetupNavigation);
}

void AppLaunch::checkDaemonAtLaunch() {
  if (!steps_.recordLaunchCheck) {
    return;
  }
  const bool exists = steps_.daemonProgramExists && steps_.daemonProgramExists();
  if (!exists) {
    steps_.recordLaunchCheck(DaemonLaunchCheck::notInstalled);
    return;
  }
  if (!steps_.checkDaemonLoaded) {
    return;
  }
  steps_.checkDaemonLoaded([weak = weak_from_this()](bool loaded) {
    if (auto self = weak.lock()) {
      self->steps_.recordLaunchCheck(loaded ? DaemonLaunchCheck::loaded
                                            : DaemonLaunchCheck::notRunning);
    }
  });
}

void AppLaunch::settleLaunchActivation(const LaunchActivationOutcome &outcome) {
  const auto planned = LaunchRelease::afterActivation(outcome);
  if (planned.afterSeconds <= 0) {
    release(planned.reason);
    return;
  }
  main_->asyncAfter(planned.afterSeconds, [weak = weak_from_this(), reason = planned.reason] {
    if (auto self = weak.lock()) {
      self->release(reason);
    }
  });
}

void AppLaunch::releaseShellAtDeadline() { release(LaunchRelease::atDeadline().reason); }

void AppLaunch::release(const std::string &reason) {
  // Only the first release counts; the later ones are dropped unlogged.
  if (released_) {
    return;
  }
  released_ = true;
  runIfSet(steps_.releaseShell, reason);
}

void AppLaunch::activated() {
  if (!launched_) {
    return;
  }
  if (!startActivationSeen_) {
    startActivationSeen_ = true;
    return;
  }
  runIfSet(steps_.presentWindow);
}

void AppLaunch::routeIncomingURL(const std::string &url) {
  // A start with links is told by them, not by an activation.
  startActivationSeen_ = true;
  const auto link = IncomingLink::classify(url);
  if (!link.isDeviceSetup) {
    log(link.ignoredLogLine());
    return;
  }
  const double now = steps_.systemUptime ? steps_.systemUptime() : 0;
  if (!linkThrottle_.accept(now)) {
    log(DeviceSetupNavigation::Throttle::kThrottledLogLine);
    return;
  }
  if (!windowCreated_) {
    launchLinkPending_ = true;
    return;
  }
  log("[URLScheme] open/device-setup: bringing the window to the front");
  bringForwardForLink();
}

InstallQuitHold::Answer AppLaunch::holdQuitForInstall() {
  const bool inFlight = steps_.installInFlight && steps_.installInFlight();
  const auto decision = quitHold_.quitRequested(inFlight);
  if (decision.startsHold) {
    const bool queued =
        steps_.holdUntilInstallEnds && steps_.holdUntilInstallEnds([weak = weak_from_this()] {
          if (auto self = weak.lock()) {
            self->releaseHeldQuit();
          }
        });
    if (!queued) {
      // The install ended between the question and the hold.
      quitHold_.installFinished();
      return InstallQuitHold::Answer::terminateNow;
    }
    runIfSet(steps_.markQuitHeld);
    log(InstallQuitHold::kHeldLogLine);
  }
  return decision.answer;
}

void AppLaunch::releaseHeldQuit() {
  if (!quitHold_.installFinished()) {
    return;
  }
  log(InstallQuitHold::kProceedLogLine);
  runIfSet(steps_.proceedWithHeldQuit);
}

void AppLaunch::registerLoginItem(DeviceSetupAction after) {
  if (after == DeviceSetupAction::openFilterSettings || !steps_.loginItem) {
    return;
  }
  if (steps_.loginItem->state() != LoginItem::State::notRegistered) {
    return;
  }
  const std::string raw(rawValue(after));
  const auto registered = steps_.loginItem->registerItem();
  if (registered.isOk()) {
    log("[LoginItem] registered after the " + raw + " tap");
  } else {
    log("[LoginItem] register failed after the " + raw +
        " tap: " + log::escapeOutside(registered.message()));
  }
}

void AppLaunch::log(const std::string &line) const {
  if (steps_.log) {
    steps_.log(line);
  }
}

} // namespace qm
