/*
 * Builds the device-setup coordinator's environment from the launch's long-lived objects, creates
 * the coordinator and wires it to its neighbours: the filter manager's activation events, the
 * handlers behind the install and activation actions, and the status poll's callbacks. The
 * closures given to those neighbours hold the coordinator weakly, so whoever keeps the returned
 * shared pointer decides how long it lives. Registering the native-messaging host stands apart and
 * needs no coordinator.
 */
#include "app/setup/DeviceSetupStartup.h"

#include "app/health/ContentFilterProperties.h"
#include "app/setup/BackgroundItemStatus.h"
#include "app/setup/MonotonicNanos.h"
#include "app/shell/AppLanguagePreference.h"

#include <sys/stat.h>
#include <unistd.h>

namespace qm {
namespace {

// Reads the service manager at most this long; the read runs off the main queue.
constexpr double kBackgroundItemReadSeconds = 5;

// Uses lstat, so a symbolic link counts as present even when its target is gone. A failure of the
// call, such as a missing parent folder or a denied search, counts as absent.
bool existsNoFollow(const std::string &path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

} // namespace

// The closures copy the pointers they need out of `parts`, so the environment stays usable after
// that struct is gone. The clocks are called without a null test and must be set.
DeviceSetupActions::Env productionDeviceSetupEnv(const DeviceSetupParts &parts) {
  DeviceSetupActions::Env env;
  env.main = parts.main;
  env.background = parts.background;
  env.now = parts.appClock;
  // The raw monotonic clock of the daemon's checks is the continuous clock here.
  env.rawNowNs = [clocks = parts.clocks] { return clocks->continuousNs(); };
  // Copies of the closure below share this one converter, so the clock offset it learns at the
  // first good sample serves later calls too. A converter made per call would have to sample both
  // clocks each time.
  auto converter = std::make_shared<MonotonicNanos>(
      [clocks = parts.clocks] { return clocks->continuousNs(); }, parts.appClock);
  env.monotonicNanos = [converter](double seconds) {
    return converter->fromContinuousSeconds(seconds);
  };
  env.readBackgroundItem = [services = parts.services, unit = parts.daemonUnit] {
    return backgroundItemRequiresApproval(services->show(unit, kBackgroundItemReadSeconds));
  };
  env.daemonProgramExists = [program = parts.daemonProgram] { return existsNoFollow(program); };
  if (parts.filterManager) {
    // Held weakly so that the environment does not keep the manager alive. Once the manager is
    // gone the answer is a default state, and without a manager at setup the callback stays unset.
    env.filterManagerState = [weak = std::weak_ptr<FilterManager>(parts.filterManager)] {
      const auto manager = weak.lock();
      return manager ? manager->state() : FilterManagerReducer::State{};
    };
  }
  // A service needs no approval from the user before it runs.
  env.filterAwaitingApproval = [] { return false; };
  env.bundledExtension = parts.bundledExtension;
  env.extensionIdentifier = parts.extensionIdentifier;
  // The reader needs both a service control to ask and a queue to ask on; with either missing,
  // none is created here.
  if (parts.services && parts.propertiesSubmit) {
    env.propertiesReader = FilterPropertiesReader::create(
        ContentFilterProperties::submitter(parts.services), 10, parts.main, parts.propertiesSubmit);
  }
  env.lockIn = parts.lockIn;
  env.notifications = parts.notifications;
  if (parts.notificationCenter) {
    env.notificationStatus = [center = parts.notificationCenter] {
      return center->authorizationStatus();
    };
  }
  env.defaults = parts.defaults;
  // Works out the languages at each call instead of keeping one answer. The system's list is the
  // copy taken here, and it is returned as it stands when there are no defaults.
  env.preferredLanguages = [defaults = parts.defaults, system = parts.systemLanguages] {
    return defaults ? appPreferredLanguages(*defaults, system) : system;
  };
  env.log = parts.log;
  return env;
}

std::shared_ptr<DeviceSetupActions> startDeviceSetup(const DeviceSetupParts &parts) {
  auto actions = DeviceSetupActions::create(productionDeviceSetupEnv(parts));
  if (parts.filterManager) {
    // The manager stores this callback, and a strong pointer in it would keep the coordinator
    // alive for as long as the manager. The assignment replaces a callback set earlier.
    parts.filterManager->onActivationLifecycle = [weak =
                                                      std::weak_ptr<DeviceSetupActions>(actions)](
                                                     const FilterActivationLifecycleEvent &event) {
      if (const auto self = weak.lock()) {
        self->forwardActivationLifecycle(event);
      }
    };
  }
  return actions;
}

// The install and activation handlers tell the coordinator of a success before they call `done`,
// and `done` still runs when the coordinator is gone. The flight and the filter manager are
// captured strongly and used without a null test, so both must be set by the time the handlers
// run.
DeviceSetupActions::Handlers deviceSetupHandlers(const std::shared_ptr<DeviceSetupActions> &actions,
                                                 std::shared_ptr<DaemonInstallFlight> flight,
                                                 std::shared_ptr<FilterManager> filterManager,
                                                 DaemonInstallRequest::Paths paths, log::Sink log) {
  const std::weak_ptr<DeviceSetupActions> weak = actions;
  DeviceSetupActions::Handlers handlers;
  handlers.installDaemon = [weak, flight, paths, log](std::function<void(bool)> done) {
    // Made anew on each call, with the existence check passed in, so a second try judges the files
    // as they are then. An error ends the call before the flight is touched.
    const auto request = DaemonInstallRequest::make(paths, existsNoFollow);
    if (const auto *error = std::get_if<InstallerError>(&request)) {
      if (log) {
        log("[DaemonInstall] " + error->description());
      }
      done(false);
      return;
    }
    const bool started =
        flight->start(std::get<DaemonInstallRequest>(request),
                      [weak, done](const platform::AdminRunOutcome &outcome) {
                        const bool succeeded =
                            outcome.kind == platform::AdminRunOutcome::Kind::succeeded;
                        if (const auto self = weak.lock(); self && succeeded) {
                          self->beginStartupGrace();
                        }
                        done(succeeded);
                      });
    if (!started) {
      done(false);
    }
  };
  handlers.activateFilter = [weak, filterManager](
                                std::function<void(const FilterActivationOutcome &)> done) {
    filterManager->activate(FilterActivationOrigin::user,
                            [weak, done](const FilterActivationOutcome &outcome) {
                              const auto self = weak.lock();
                              // Only a finished activation marks the filter enabled; one that
                              // needs approval or failed goes straight to `done`.
                              if (self && outcome.kind == FilterActivationOutcome::Kind::finished) {
                                self->noteFilterEnabled();
                              }
                              done(outcome);
                            });
  };
  handlers.openFilterSettings = [log] {
    if (log) {
      log("[DeviceSetup] the content filter has no settings page on this system");
    }
  };
  return handlers;
}

// Each callback locks the weak pointer for the length of one call. Once the coordinator is gone,
// the recording callbacks do nothing, the optional ones answer none and the yes/no ones answer
// false, so the poll is not told that the daemon is missing merely because device setup has ended.
void connectStatusPoll(MenuBarController::Env &poll,
                       const std::shared_ptr<DeviceSetupActions> &actions,
                       std::function<void()> filterConfigurationRecorded) {
  const std::weak_ptr<DeviceSetupActions> weak = actions;
  poll.readFilterConfiguration = [weak, recorded = std::move(filterConfigurationRecorded)] {
    if (const auto self = weak.lock()) {
      self->readFilterConfiguration(recorded);
    }
  };
  poll.makeFilterHealthReport = [weak]() -> std::optional<json::Json> {
    const auto self = weak.lock();
    return self ? std::optional(self->makeFilterHealthReport()) : std::nullopt;
  };
  poll.recordPollSuccess = [weak](const std::optional<std::string> &version, double at) {
    if (const auto self = weak.lock()) {
      self->recordPollSuccess(version, at);
    }
  };
  poll.recordPollFailure = [weak](const DaemonError &error, double at) {
    if (const auto self = weak.lock()) {
      self->recordPollFailure(error, at);
    }
  };
  poll.installInFlight = [weak] {
    const auto self = weak.lock();
    return self && self->daemon().installInFlight;
  };
  poll.graceStartedAt = [weak]() -> std::optional<double> {
    const auto self = weak.lock();
    return self ? self->daemon().graceStartedAt : std::nullopt;
  };
  poll.daemonNotInstalled = [weak](double now) {
    const auto self = weak.lock();
    // The state is worked out for the instant the poll passes in, not for the time of some earlier
    // reading.
    return self && self->daemon().state(now).kind == DaemonHealth::State::Kind::notInstalled;
  };
  poll.setUpgradeHeld = [weak](bool held) {
    if (const auto self = weak.lock()) {
      self->setUpgradeHeld(held);
    }
  };
  poll.handleFilterHealthResult = [weak](const std::optional<std::string> &result) {
    if (const auto self = weak.lock()) {
      self->handleFilterHealthResult(result);
    }
  };
}

// Returns the number of manifests written. An optional that holds false still means launch: false
// gives launch(false), and only an empty optional gives tap. Testing the contained value instead
// of the optional would mix up these two.
int registerNativeMessaging(const std::string &home, std::optional<bool> daemonInstalled,
                            log::Sink log) {
  NativeMessagingPolicy::Inputs inputs;
  inputs.home = home;
  AppLocationPolicy::ContextInputs location;
  location.home = home;
  inputs.app = AppLocationPolicy::context(location);
  inputs.log = std::move(log);
  const auto mode = daemonInstalled ? NativeMessagingPolicy::Mode::launch(*daemonInstalled)
                                    : NativeMessagingPolicy::Mode::tap();
  return NativeMessagingPolicy::registerHost(mode, inputs);
}

} // namespace qm
