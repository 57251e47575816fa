// How the app's long-lived parts talk to each other: the device-setup
// coordinator between the launch, the menu, the status poll, the filter
// manager and the lock-in streak; the web bridge between the window, the
// coordinator and the device-setup links.

#include "app/desktop/DesktopApp.h"
#include "app/desktop/DesktopAppParts.h"
#include "app/desktop/DeviceSetupBridge.h"
#include "app/notifications/MacAppStrings.h"
#include "app/setup/DeviceSetupLockIn.h"
#include "app/setup/DeviceSetupStartup.h"
#include "app/shell/AppLanguagePreference.h"

#include <algorithm>

#include <sys/stat.h>

namespace qm {

namespace {

// lstat looks at the path itself and does not follow a symbolic link, so a link there counts as
// installed even when its target is gone. A failure of the call, whatever its cause, reads as not
// installed.
bool daemonProgramInstalled() {
  struct stat info {};
  return ::lstat(DesktopApp::kInstalledDaemonProgram, &info) == 0;
}

// Maps the launch's enum to the health enum by name, so the two may number their values
// differently. There is no default case, which lets the compiler warn when a new enumerator is not
// handled; loaded leaves the switch and takes the final return.
DaemonHealth::LaunchCheck healthLaunchCheck(AppLaunch::DaemonLaunchCheck check) {
  switch (check) {
  case AppLaunch::DaemonLaunchCheck::notInstalled:
    return DaemonHealth::LaunchCheck::notInstalled;
  case AppLaunch::DaemonLaunchCheck::notRunning:
    return DaemonHealth::LaunchCheck::notRunning;
  case AppLaunch::DaemonLaunchCheck::loaded:
    break;
  }
  return DaemonHealth::LaunchCheck::loaded;
}

} // namespace

// The result is filled by position, so the order here must follow the order in which Offers takes
// its values.
DeviceSetupMenuLines::Offers setupOffers(const DeviceSetupAvailability &available) {
  return {available.installDaemon, available.updateDaemon, available.activateFilter,
          available.openFilterSettings};
}

// Starts the coordinator from parts that already exist, then the launch evaluation that listens to
// it. The shared pointers are copied as they stand now, so a part assigned to Parts later does not
// reach the coordinator.
void DesktopApp::startDeviceSetup() {
  auto &p = *parts_;
  DeviceSetupParts parts;
  parts.main = p.main;
  parts.background = dispatch::SerialQueue::create("com.corvanta.mac.device-setup");
  parts.propertiesSubmit = dispatch::SerialQueue::create("com.corvanta.sysext-submit");
  // Read through parts_ at each call, so the coordinator gets the current time and not the time of
  // the wiring. The closure holds a plain this, so the app must outlive its use.
  parts.appClock = [this] { return parts_->appClock.seconds(); };
  parts.clocks = p.clocks;
  parts.services = p.services;
  parts.filterManager = p.filterManager;
  // The streak's reporter is the launch's own: one credential, one queue.
  if (p.lockIn) {
    parts.lockIn = deviceSetupLockIn(p.lockIn->coordinator());
  }
  parts.notifications = p.notifications;
  parts.notificationCenter = p.notificationClient;
  parts.defaults = p.defaults;
  // Read once, here. The menu text does not depend on this copy, as showDeviceSetupInMenu asks for
  // the languages again at each redraw.
  parts.systemLanguages = desktopSystemLanguages();
  parts.log = log_;
  // The leading :: is needed: inside this method the bare name would find the member itself, which
  // takes no arguments.
  p.deviceSetup = ::qm::startDeviceSetup(parts);

  // The observer carries no data, so each redraw reads the whole state from the coordinator again.
  p.deviceSetup->addObserver([this] { showDeviceSetupInMenu(); });

  LaunchFilterEvaluation::Env launch;
  // This closure and the three after it look the parts up when they run, so the evaluation owns
  // neither the coordinator nor the filter manager.
  launch.freshProperties = [this] { return parts_->deviceSetup->freshFilterProperties(); };
  launch.submittedThisLaunch = [this] {
    return parts_->filterManager->state().activationSubmittedThisLaunch;
  };
  launch.settle = [this](const LaunchActivationOutcome &outcome, const std::string &detail) {
    parts_->filterManager->settleLaunchActivation(outcome, detail);
  };
  launch.activate = [this](std::function<void(const FilterActivationOutcome &)> done) {
    parts_->filterManager->activate(FilterActivationOrigin::launchUpgrade, std::move(done));
  };
  launch.log = log_;
  p.launchFilter = std::make_unique<LaunchFilterEvaluation>(std::move(launch));
  // Set only after launchFilter is made, because the callback dereferences it without a check.
  p.deviceSetup->onFilterPropertiesRead = [this] { parts_->launchFilter->evaluate(); };
}

// Runs after startDeviceSetup and once the window exists: the bridge copies p.deviceSetup as it
// stands, and p.window is dereferenced without a check.
void DesktopApp::attachWebBridge() {
  auto &p = *parts_;
  WebBridgeServices services;
  services.daemonClient = p.daemonClient;
  services.deviceSetup = std::make_shared<DeviceSetupBridge>(
      p.deviceSetup, p.filterManager, p.lockIn ? p.lockIn->coordinator() : nullptr);
  services.removalShell = p.removalShell;
  services.defaults = p.defaults;
  services.updater = p.updater;
  // Both are needed, since the helper asks for permission and the client reports the present
  // state. If either is absent, notificationStatus is left as it was constructed.
  if (p.notifications && p.notificationClient) {
    services.notificationStatus = [helper = p.notifications, client = p.notificationClient](
                                      bool requestPermission,
                                      std::function<void(NotificationAuthorizationState)> done) {
      if (requestPermission) {
        helper->requestAuthorization([done](NotificationHelper::Status status) {
          done(NotificationHelper::pageState(status));
        });
        return;
      }
      // Without a permission request, done runs before this function returns, so the caller must
      // be ready to be answered at once.
      done(NotificationHelper::pageState(client->authorizationStatus()));
    };
  }
  services.linkRouter =
      std::make_shared<DeviceSetupLinkRouter>([this] { return parts_->appClock.seconds(); });
  // Kept for parkDeviceSetupNavigation. The copy has to come before services is moved into the
  // bridge, which leaves nothing dependable to read from it.
  p.linkRouter = services.linkRouter;
  p.bridge = ::qm::attachWebBridge(*p.window, std::move(services));
}

void DesktopApp::connectMenuToDeviceSetup() {
  auto &p = *parts_;
  // The menu carries the actions out, with its alerts; it may go first.
  const std::weak_ptr<MenuBarActions> weak = p.menuActions;
  DeviceSetupActions::Handlers handlers;
  handlers.installDaemon = [weak](std::function<void(bool)> done) {
    if (const auto actions = weak.lock()) {
      actions->runDaemonInstall(std::move(done));
    } else {
      // The completion is still called when the menu's actions are gone, so whoever waits on the
      // install is released, with false as the answer. The activation handler does the same with a
      // failed outcome.
      done(false);
    }
  };
  handlers.activateFilter = [weak](std::function<void(const FilterActivationOutcome &)> done) {
    if (const auto actions = weak.lock()) {
      actions->activateFilterFromTap([done](FilterActivationOutcome outcome) { done(outcome); });
    } else {
      done({FilterActivationOutcome::Kind::failed, "the menu bar is gone"});
    }
  };
  handlers.openFilterSettings = [weak] {
    if (const auto actions = weak.lock()) {
      actions->openSettingsPane();
    }
  };
  p.deviceSetup->setHandlers(std::move(handlers));
  // The lines as they stand, then the filter's first reading, which also
  // decides the launch's own activation.
  showDeviceSetupInMenu();
  p.deviceSetup->refreshFilterProperties();
}

void DesktopApp::showDeviceSetupInMenu() {
  auto &p = *parts_;
  // The coordinator's observer is registered without looking for a menu, so a change may arrive
  // when there is none to draw.
  if (!p.menu) {
    return;
  }
  const auto &setup = *p.deviceSetup;
  // One clock reading serves both state calls below, so the daemon and the filter are judged at
  // the same moment.
  const double now = p.appClock.seconds();
  const auto covered = setup.lockInCoveredComponents();
  const auto covers = [&covered](OffNoticeComponent component) {
    return std::find(covered.begin(), covered.end(), component) != covered.end();
  };
  const auto locale =
      MacAppStrings::resolve(appPreferredLanguages(*p.defaults, desktopSystemLanguages()));
  DeviceSetupMenuLines::LockInGrace grace;
  grace.blockingServiceCovered = covers(OffNoticeComponent::blockingService);
  grace.contentFilterCovered = covers(OffNoticeComponent::contentFilter);
  grace.noticeUndeliverable = setup.noticeUndeliverable();
  grace.blockingServiceText =
      MacAppStrings::text(MacAppStrings::Key::blockingServiceOffGraceMenu, locale);
  grace.contentFilterText =
      MacAppStrings::text(MacAppStrings::Key::contentFilterOffGraceMenu, locale);
  DeviceSetupMenuLines::applyGrace(*p.menu, grace);
  deviceSetupChanged(setup.daemon().state(now), setup.storedFilter().state(now),
                     setupOffers(setup.availableActions()));
}

void DesktopApp::parkDeviceSetupNavigation() {
  auto &p = *parts_;
  // Both are unset until attachWebBridge has run; a call before that does nothing.
  if (!p.linkRouter || !p.bridge) {
    return;
  }
  // The router parks before the page is told, so a page that reacts to the notice finds it already
  // parked.
  p.linkRouter->park();
  p.bridge->bridge()->postNavigationPending();
}

void DesktopApp::recordLaunchCheck(AppLaunch::DaemonLaunchCheck check) {
  parts_->deviceSetup->recordLaunchCheck(healthLaunchCheck(check));
}

// After a tap the daemon's presence is passed as no value and the disk is not asked. Otherwise the
// check runs now and passes true or false. An empty home skips the registration altogether.
void DesktopApp::registerNativeMessaging(bool afterTap) {
  const auto &home = parts_->home;
  if (home.empty()) {
    return;
  }
  ::qm::registerNativeMessaging(
      home, afterTap ? std::nullopt : std::optional<bool>(daemonProgramInstalled()), log_);
}

} // namespace qm
