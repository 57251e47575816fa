/*
 * Keeps the health records of the blocking service and the content filter, and turns them into
 * page state, lock-in readings, notices and permitted actions. An input is written to `daemon_` or
 * `storedFilter_`, then changed() evaluates both components again and calls the observers. Actions
 * pass through a gate to the handlers, whose completions come back here to release the gate. Reads
 * that answer later hold a weak pointer, so an answer is dropped once the object has gone. The
 * state has no lock: the background read returns to `env_.main` before touching it.
 */
#include "app/setup/DeviceSetupActions.h"

#include "app/health/ContentFilterProperties.h"
#include "app/health/DeviceSetupPageState.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qm {
namespace {

using DaemonKind = DaemonHealth::State::Kind;
using FilterState = FilterHealth::FilterState;

const char *decisionName(DeviceSetupActionGate::Decision decision) {
  switch (decision) {
  case DeviceSetupActionGate::Decision::perform:
    return "perform";
  case DeviceSetupActionGate::Decision::ignoredUnavailable:
    return "ignoredUnavailable";
  case DeviceSetupActionGate::Decision::ignoredInFlight:
    return "ignoredInFlight";
  case DeviceSetupActionGate::Decision::ignoredDuplicate:
    return "ignoredDuplicate";
  }
  return "perform";
}

// An inconclusive reading is passed on as unknown, never as off, so that a failed check is not
// taken for a switch-off.
LockInReadingState lockInState(ComponentReading reading) {
  switch (reading) {
  case ComponentReading::on:
    return LockInReadingState::on;
  case ComponentReading::off:
    return LockInReadingState::off;
  case ComponentReading::inconclusive:
    return LockInReadingState::unknown;
  }
  return LockInReadingState::unknown;
}

} // namespace

namespace DeviceSetupReadings {

// Only a service turned off in the settings reads as off. Other kinds that are not running,
// notInstalled among them, are inconclusive.
ComponentReading daemonReading(DaemonKind kind) {
  if (kind == DaemonKind::running) {
    return ComponentReading::on;
  }
  return kind == DaemonKind::turnedOffInSettings ? ComponentReading::off
                                                 : ComponentReading::inconclusive;
}

ComponentReading filterReading(FilterState state) {
  if (state == FilterState::on) {
    return ComponentReading::on;
  }
  return state == FilterState::off ? ComponentReading::off : ComponentReading::inconclusive;
}

} // namespace DeviceSetupReadings

using DeviceSetupReadings::daemonReading;
using DeviceSetupReadings::filterReading;

// The object has to be owned by a shared_ptr: the callbacks below start from weak_from_this(),
// which would be empty without an owner, and their answers would be dropped.
std::shared_ptr<DeviceSetupActions> DeviceSetupActions::create(Env env) {
  auto actions = std::shared_ptr<DeviceSetupActions>(new DeviceSetupActions(std::move(env)));
  return actions;
}

DeviceSetupActions::DeviceSetupActions(Env env) : env_(std::move(env)) {}

void DeviceSetupActions::logLine(const std::string &line) const {
  if (env_.log) {
    env_.log(line);
  }
}

// Works on a copy, with the approval flag asked for at this moment, so the flag in `storedFilter_`
// is overridden here and not changed. Without the callback the flag is false.
FilterHealth DeviceSetupActions::filterEvaluation() const {
  FilterHealth filter = storedFilter_;
  filter.requestAwaitingApproval = env_.filterAwaitingApproval && env_.filterAwaitingApproval();
  return filter;
}

// Worked out for the present time on each call, so the answer can change without a new input.
DaemonHealth::State DeviceSetupActions::daemonState() const { return daemon_.state(env_.now()); }

void DeviceSetupActions::notify() {
  // An observer may add another; those added now are called from the next change.
  const std::size_t count = observers_.size();
  for (std::size_t i = 0; i < count; ++i) {
    observers_[i]();
  }
}

// Evaluation comes first, so that observers find the lock-in readings already brought up to date.
void DeviceSetupActions::changed() {
  reevaluate();
  notify();
}

// ---- Inputs ----

void DeviceSetupActions::recordLaunchCheck(DaemonHealth::LaunchCheck result) {
  // The result says whether the service's switch should now be read. That read starts after
  // changed(), so observers first see the launch check by itself.
  const bool readBackgroundItem = daemon_.recordLaunchCheck(result);
  changed();
  if (readBackgroundItem) {
    checkBackgroundItemApproval();
  }
}

void DeviceSetupActions::recordPollSuccess(const std::optional<std::string> &version, double at) {
  daemon_.recordPollSuccess(version, at);
  changed();
}

void DeviceSetupActions::recordPollFailure(const DaemonError &error, double at) {
  // Without the callback the program counts as absent.
  const bool programExists = env_.daemonProgramExists && env_.daemonProgramExists();
  const bool readBackgroundItem =
      daemon_.recordPollFailure(DaemonHealth::classify(error), programExists, at);
  changed();
  if (readBackgroundItem) {
    checkBackgroundItemApproval();
  }
}

void DeviceSetupActions::beginStartupGrace() {
  daemon_.startGrace(env_.now());
  changed();
}

// A repeated value stops here, without a new evaluation or a call to the observers. While held,
// readings of both components go out as suppressed.
void DeviceSetupActions::setUpgradeHeld(bool held) {
  if (held == upgradeHeld_) {
    return;
  }
  upgradeHeld_ = held;
  changed();
}

void DeviceSetupActions::recordFilterConfig(bool enabled, bool awaitingApproval, double at) {
  storedFilter_.recordConfig(enabled, awaitingApproval, at);
  changed();
  refreshPropertiesIfDue();
}

void DeviceSetupActions::recordFilterConfigFailure(bool awaitingApproval, double at) {
  storedFilter_.recordConfigFailure(awaitingApproval, at);
  changed();
  refreshPropertiesIfDue();
}

// `recorded` runs after the reading is stored and the observers were called, for a failed reading
// too. It is not called when there is no reader or when this object has gone before the answer.
void DeviceSetupActions::readFilterConfiguration(std::function<void()> recorded) {
  if (!env_.propertiesReader) {
    return;
  }
  // Stamped with the start of the request that answers, which a read made
  // while another runs shares: the reading is no newer than that.
  env_.propertiesReader->read(env_.extensionIdentifier, env_.now,
                              [weak = weak_from_this(), recorded = std::move(recorded)](
                                  const FilterPropertiesReader::Answer &answer, double startedAt) {
                                const auto self = weak.lock();
                                if (!self) {
                                  return;
                                }
                                // Asked when the answer arrives, unlike the time stamp, which
                                // belongs to the start of the request.
                                const bool awaitingApproval = self->env_.filterAwaitingApproval &&
                                                              self->env_.filterAwaitingApproval();
                                // An answer that does not tell whether the filter is enabled is
                                // recorded as a failure, not as disabled.
                                if (const auto enabled =
                                        ContentFilterProperties::configurationEnabled(answer)) {
                                  self->recordFilterConfig(*enabled, awaitingApproval, startedAt);
                                } else {
                                  self->recordFilterConfigFailure(awaitingApproval, startedAt);
                                }
                                if (recorded) {
                                  recorded();
                                }
                              });
}

// Stores the filter as enabled from now on without waiting for a read, so the page can change at
// once.
void DeviceSetupActions::noteFilterEnabled() {
  storedFilter_.config = FilterHealth::ConfigEnabled{true, env_.now()};
  storedFilter_.requestAwaitingApproval = false;
  changed();
}

void DeviceSetupActions::refreshFilterProperties() { refreshPropertiesIfDue(); }

// Unknown is a value of its own: going from unknown to inactive counts as a change and is logged.
void DeviceSetupActions::setOnboardingActive(std::optional<bool> active) {
  if (active == onboardingActive_) {
    return;
  }
  onboardingActive_ = active;
  logLine(std::string("[DeviceSetup] onboarding state: ") +
          (!active ? "unknown" : (*active ? "active" : "inactive")));
  changed();
}

// Skips the age check that refreshFilterProperties() makes, so coming back to the app asks again
// even after a recent reading.
void DeviceSetupActions::appDidBecomeActive() { readProperties(); }

void DeviceSetupActions::forwardActivationLifecycle(const FilterActivationLifecycleEvent &event) {
  if (!env_.lockIn) {
    return;
  }
  switch (event.kind) {
  case FilterActivationLifecycleEvent::Kind::requested: {
    // The target is passed on only when both its version and its build parse; otherwise the
    // request is still noted, with no target.
    std::optional<LockInExtensionVersion> target;
    if (event.target) {
      auto shortVersion = LockInExtensionVersion::parse(event.target->shortVersion);
      auto build = LockInExtensionVersion::parse(event.target->build);
      if (shortVersion && build) {
        target = LockInExtensionVersion{std::move(*shortVersion), std::move(*build)};
      }
    }
    env_.lockIn->noteFilterOperationRequested(event.operationId, target);
    break;
  }
  case FilterActivationLifecycleEvent::Kind::started:
    env_.lockIn->noteFilterOperationStarted(event.operationId);
    break;
  case FilterActivationLifecycleEvent::Kind::ended:
    env_.lockIn->noteFilterOperationEnded(event.operationId, event.completesAfterReboot);
    break;
  }
}

// ---- Re-evaluation ----

ComponentObservation DeviceSetupActions::lockInReading(OffNoticeComponent component) const {
  const double now = env_.now();
  if (component == OffNoticeComponent::blockingService) {
    // For the service, a held upgrade is the only ground for suppression.
    return {daemonReading(daemonState().kind), upgradeHeld_};
  }
  const FilterManagerReducer::State manager =
      env_.filterManagerState ? env_.filterManagerState() : FilterManagerReducer::State{};
  // Covers a running activation and the first kActivationSettleSeconds after it ended, while the
  // filter's state may still be moving.
  const bool activationSettling =
      manager.current.has_value() ||
      (manager.activationEndedAt && now - *manager.activationEndedAt < kActivationSettleSeconds);
  // The reading itself is still reported; the flag goes with it. A filter whose service is not
  // installed is suppressed as well.
  const bool suppressed =
      upgradeHeld_ || daemonState().kind == DaemonKind::notInstalled || activationSettling;
  return {filterReading(filterEvaluation().state(now)), suppressed};
}

// Gives an instant only when the service reads as turned off, the latest event is a failure and
// the switch has been read at least once; minus infinity stands for no read yet.
std::optional<std::uint64_t> DeviceSetupActions::blockingServiceOffSince() const {
  if (daemonState().kind != DaemonKind::turnedOffInSettings || !daemon_.lastEvent ||
      !std::holds_alternative<DaemonHealth::Failure>(*daemon_.lastEvent) ||
      daemon_.backgroundItemReadStartedAt == -std::numeric_limits<double>::infinity()) {
    return std::nullopt;
  }
  const double failedAt = std::get<DaemonHealth::Failure>(*daemon_.lastEvent).requestStartedAt;
  // Takes the earlier of the two starts: with the switch read from 100 and the failed request from
  // 98, the answer is based on 98.
  return env_.monotonicNanos(std::min(daemon_.backgroundItemReadStartedAt, failedAt));
}

std::optional<LockInFilterSnapshot> DeviceSetupActions::filterSnapshot(double now) const {
  const FilterHealth filter = filterEvaluation();
  const auto *records = filter.freshRecords(now);
  if (records == nullptr) {
    return std::nullopt;
  }
  LockInFilterSnapshot snapshot;
  snapshot.records = *records;
  // Fresh records can exist without a conclusive observation; the snapshot is then returned with
  // no observation time.
  if (const auto observed = filter.conclusiveObservedAt(now)) {
    snapshot.observedAtNs = env_.monotonicNanos(*observed);
  }
  // Read directly from the raw clock, whereas the observation time above is converted from the
  // app's clock.
  snapshot.nowNs = env_.rawNowNs();
  return snapshot;
}

void DeviceSetupActions::recordLockInReading(OffNoticeComponent component) {
  if (!env_.lockIn) {
    return;
  }
  const ComponentObservation reading = lockInReading(component);
  const LockInControl control = lockInControl(component);
  if (component == OffNoticeComponent::blockingService) {
    // The service has no filter snapshot; the last argument carries the instant since which it has
    // been off.
    env_.lockIn->recordReading(control, lockInState(reading.reading), reading.suppressed,
                               std::nullopt, blockingServiceOffSince());
    return;
  }
  const double now = env_.now();
  const auto snapshot = filterSnapshot(now);
  // Without fresh records the reading still carries when it was observed.
  std::optional<std::uint64_t> observedAtNs;
  // With a snapshot the separate time stays empty, because the snapshot carries its own.
  if (!snapshot) {
    if (const auto observed = filterEvaluation().conclusiveObservedAt(now)) {
      observedAtNs = env_.monotonicNanos(*observed);
    }
  }
  env_.lockIn->recordReading(control, lockInState(reading.reading), reading.suppressed, snapshot,
                             observedAtNs);
}

// Each component's reading is recorded before its notice is considered. Deliverability comes last,
// since it asks the lock-in which components count, and by then both readings are in.
void DeviceSetupActions::reevaluate() {
  for (const OffNoticeComponent component : OffTransitionNotice::kComponents) {
    recordLockInReading(component);
    postSwitchedOffNotice(component);
  }
  refreshNoticeDeliverability();
}

std::vector<OffNoticeComponent> DeviceSetupActions::lockInCoveredComponents() const {
  std::vector<OffNoticeComponent> covered;
  if (!env_.lockIn) {
    return covered;
  }
  for (const OffNoticeComponent component : OffTransitionNotice::kComponents) {
    if (env_.lockIn->offCountsNow(lockInControl(component))) {
      covered.push_back(component);
    }
  }
  return covered;
}

// Acts only on the step from uncovered to covered. While coverage lasts nothing is asked again;
// when it ends the flag falls, so the next start asks once more.
void DeviceSetupActions::refreshNoticeDeliverability() {
  const bool covered = !lockInCoveredComponents().empty();
  if (!covered || graceWasActive_) {
    graceWasActive_ = covered;
    return;
  }
  graceWasActive_ = true;
  // Coverage just began: whether its notices can reach the user at all.
  env_.main->async([weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self || !self->env_.notificationStatus) {
      return;
    }
    const auto status = self->env_.notificationStatus();
    // Only authorized and provisional count as able to reach the user; any other status marks the
    // notices undeliverable.
    self->noticeUndeliverable_ = status != platform::NotificationAuthorizationStatus::authorized &&
                                 status != platform::NotificationAuthorizationStatus::provisional;
    // Calls the observers alone: no daemon or filter reading has changed, so there is nothing to
    // evaluate again.
    self->notify();
  });
}

// ---- Background item ----

void DeviceSetupActions::checkBackgroundItemApproval() {
  // One read at a time: a call made while another runs is dropped, not queued.
  if (backgroundItemReadInFlight_ || !env_.readBackgroundItem || !env_.background) {
    return;
  }
  backgroundItemReadInFlight_ = true;
  // Taken before the work is queued, so the reading is never dated later than the moment it was
  // made.
  const double startedAt = env_.now();
  // The callback and the main queue are copied into the task, so the background queue does not
  // touch this object. The weak pointer is locked only back on main.
  env_.background->async(
      [weak = weak_from_this(), read = env_.readBackgroundItem, main = env_.main, startedAt] {
        const std::optional<bool> requiresApproval = read();
        main->async([weak, requiresApproval, startedAt] {
          if (const auto self = weak.lock()) {
            self->applyBackgroundItemStatus(requiresApproval, startedAt);
          }
        });
      });
}

void DeviceSetupActions::applyBackgroundItemStatus(std::optional<bool> requiresApproval,
                                                   double startedAt) {
  // Cleared for a failed read too; left set, it would block every later read.
  backgroundItemReadInFlight_ = false;
  // An empty result leaves the previous reading as it was.
  if (requiresApproval) {
    daemon_.recordBackgroundItemReading(startedAt, *requiresApproval);
  } else {
    logLine("[DeviceSetup] the blocking service's switch could not be read; no reading taken");
  }
  changed();
}

// ---- Filter properties ----

void DeviceSetupActions::refreshPropertiesIfDue() {
  const double now = env_.now();
  const FilterHealth &filter = storedFilter_;
  if (filter.properties) {
    // With no stored properties this block is skipped and a read is due at once. Otherwise a later
    // failure also moves the time forward: after properties at 100 and a failure at 160, the wait
    // counts from 160, so failures are not retried on every configuration reading.
    double latest = std::visit([](const auto &o) { return o.at; }, *filter.properties);
    if (filter.propertiesFailedAt) {
      latest = std::max(latest, *filter.propertiesFailedAt);
    }
    if (now - latest < FilterHealth::kPropertiesDueSeconds) {
      return;
    }
  }
  // Only this path holds back for a running request; readProperties() asks the reader in any case.
  if (!env_.propertiesReader || env_.propertiesReader->hasRequestInFlight()) {
    return;
  }
  readProperties();
}

void DeviceSetupActions::readProperties() {
  if (!env_.propertiesReader) {
    return;
  }
  env_.propertiesReader->read(
      env_.extensionIdentifier, env_.now,
      [weak = weak_from_this()](const FilterPropertiesReader::Answer &answer, double startedAt) {
        if (const auto self = weak.lock()) {
          self->applyPropertiesRead(answer, startedAt);
        }
      });
}

// `at` is the start of the request. The callback at the end runs for failures too, after the
// observers.
void DeviceSetupActions::applyPropertiesRead(const FilterPropertiesReader::Answer &answer,
                                             double at) {
  if (const auto *records = std::get_if<FilterPropertiesReader::Records>(&answer)) {
    storedFilter_.recordProperties(*records, at);
  } else {
    storedFilter_.recordPropertiesFailure(at);
  }
  changed();
  if (onFilterPropertiesRead) {
    onFilterPropertiesRead();
  }
}

// ---- Queries ----

DeviceSetupAvailability DeviceSetupActions::availableActions() const {
  return deviceSetupAvailability(daemon_, filterEvaluation(), env_.bundledExtension, upgradeHeld_,
                                 env_.now());
}

// The filter may be removed only when the service is not installed and no install is running. Even
// then there must be something to remove: an extension approved or awaiting approval, or a fresh
// reading that says enabled.
bool DeviceSetupActions::filterRemovable() const {
  const double now = env_.now();
  if (daemon_.installInFlight || daemonState().kind != DaemonKind::notInstalled) {
    return false;
  }
  const FilterHealth filter = filterEvaluation();
  const auto phase = filter.extensionPhase(now);
  if (phase == FilterHealth::ExtensionPhase::approved ||
      phase == FilterHealth::ExtensionPhase::awaiting) {
    return true;
  }
  // An absent reading compares unequal to true, so not knowing gives false.
  return filter.freshConfigEnabled(now) == true;
}

json::Json DeviceSetupActions::pageState() const {
  return deviceSetupPageState(daemon_, filterEvaluation(), env_.bundledExtension, upgradeHeld_,
                              env_.now());
}

FilterHealth::FreshProperties DeviceSetupActions::freshFilterProperties() const {
  return storedFilter_.freshProperties(env_.now());
}

// ---- Actions ----

DeviceSetupActionGate::Decision DeviceSetupActions::perform(DeviceSetupAction action) {
  // Availability is worked out at the tap, so a button drawn from an older state cannot start an
  // action that no longer applies.
  const auto decision = gate_.decide(action, availableActions(), env_.now());
  if (decision != DeviceSetupActionGate::Decision::perform) {
    logLine("[DeviceSetup] " + std::string(rawValue(action)) +
            " ignored: " + decisionName(decision));
    return decision;
  }
  if (!handlers_) {
    // With no handlers no completion will ever come, so an in-flight mark left here would hold up
    // later taps. The last finish is cleared with it, and the caller still gets `perform`.
    if (gate_.inFlight) {
      gate_.inFlight.reset();
      gate_.lastFinished.reset();
    }
    return decision;
  }
  if (onSetupTap) {
    onSetupTap(action);
  }
  // The handlers may be replaced while an action runs; this one keeps its own.
  const Handlers handlers = *handlers_;
  switch (action) {
  case DeviceSetupAction::installDaemon:
  case DeviceSetupAction::updateDaemon:
    // Set before the handler is called: a handler that completes at once clears the flag, and
    // setting it afterwards would leave it up for good.
    daemon_.setInstallInFlight(true);
    changed();
    handlers.installDaemon([weak = weak_from_this()](bool succeeded) {
      if (const auto self = weak.lock()) {
        self->finishDaemonInstall(succeeded);
      }
    });
    break;
  // Nothing is recorded here at the start; changed() runs when the outcome arrives.
  case DeviceSetupAction::activateFilter:
    handlers.activateFilter([weak = weak_from_this()](const FilterActivationOutcome &outcome) {
      if (const auto self = weak.lock()) {
        self->finishFilterActivation(outcome);
      }
    });
    break;
  case DeviceSetupAction::openFilterSettings:
    // This handler takes no completion, so changed() follows directly.
    handlers.openFilterSettings();
    changed();
    break;
  }
  return decision;
}

// The install flag is lowered whether or not the gate still has an action in flight; only the
// gate's own finish depends on that.
void DeviceSetupActions::finishDaemonInstall(bool succeeded) {
  daemon_.setInstallInFlight(false);
  if (gate_.inFlight) {
    gate_.finish(succeeded, env_.now());
  }
  changed();
}

void DeviceSetupActions::finishFilterActivation(const FilterActivationOutcome &outcome) {
  // Only an outcome of kind `finished` counts as success for the gate; any other kind is passed on
  // as a failure.
  if (gate_.inFlight) {
    gate_.finish(outcome.kind == FilterActivationOutcome::Kind::finished, env_.now());
  }
  changed();
}

// ---- Filter health report ----

json::Json DeviceSetupActions::makeFilterHealthReport() {
  // Built from the evaluated copy, so the report has the approval flag as it is now, along with
  // the time on both clocks.
  return reportSequence_.makeReport(filterEvaluation(), env_.now(), env_.rawNowNs());
}

// Writes a log line only when the report sequence returns one for this result.
void DeviceSetupActions::handleFilterHealthResult(const std::optional<std::string> &result) {
  if (const auto line = reportSequence_.handleResult(result)) {
    logLine(*line);
  }
}

} // namespace qm
