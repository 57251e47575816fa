// The switched-off notices: when a component goes from on to off and the app
// itself is not the cause, one notice, checked again right before it posts.
#include "app/notifications/MacAppStrings.h"
#include "app/notifications/NotificationSoundGesture.h"
#include "app/setup/DeviceSetupActions.h"
#include "app/setup/SwitchedOffNoticeText.h"

namespace qm {

// Three conditions count as the app's own work on the service: a held upgrade, an install in
// flight, and a start-up grace still running. The grace end is exclusive, so at exactly
// graceStartedAt plus kGraceSeconds the reading is no longer suppressed. A grace that was never
// started adds nothing.
bool DeviceSetupActions::ownDaemonWork(double now) const {
  return upgradeHeld_ || daemon_.installInFlight ||
         (daemon_.graceStartedAt && now < *daemon_.graceStartedAt + DaemonHealth::kGraceSeconds);
}

// Both halves of the answer use one clock value, so the state and its suppression cannot disagree
// about whether the grace has ended.
ComponentObservation DeviceSetupActions::noticeReading(OffNoticeComponent component) const {
  const double now = env_.now();
  const bool own = ownDaemonWork(now);
  // An install in flight overrides the computed state with starting, which reads as neither on nor
  // off, so a service stopped for its own installation is not taken for one the user switched off.
  const DaemonHealth::State::Kind daemonKind =
      daemon_.installInFlight ? DaemonHealth::State::Kind::starting : daemon_.state(now).kind;
  if (component == OffNoticeComponent::blockingService) {
    return {DeviceSetupReadings::daemonReading(daemonKind), own};
  }
  // The filter is also suppressed while the service is not installed, on top of the app's own
  // work.
  return {DeviceSetupReadings::filterReading(filterEvaluation().state(now)),
          own || daemonKind == DaemonHealth::State::Kind::notInstalled};
}

// Compares the new reading with the last conclusive one kept in the defaults, stores what the
// tracker asks for, and posts if the tracker hands out a ticket.
void DeviceSetupActions::postSwitchedOffNotice(OffNoticeComponent component) {
  const std::string key = lastConclusiveKey(component);
  std::optional<std::string> stored;
  if (env_.defaults) {
    if (const auto value = env_.defaults->value(key)) {
      stored = value->asString();
    }
  }
  const ComponentObservation reading = noticeReading(component);
  const auto transition = offNotices_.transition(component, conclusiveFromStored(stored),
                                                 reading.reading, reading.suppressed);
  // Storing comes before the ticket check, so the remembered value moves on even when no notice
  // follows.
  if (transition.store && env_.defaults) {
    const std::string text = *transition.store == ComponentReading::on ? "on" : "off";
    // A failed write only means the next conclusive reading compares with
    // what is still stored.
    (void)env_.defaults->update(
        key, [&text](const auto &) { return platform::DefaultsValue::string(text); });
  }
  if (!transition.ticket || !env_.notifications) {
    return;
  }
  const OffNoticeTracker::Ticket ticket = *transition.ticket;

  const MacAppStrings::Locale locale = MacAppStrings::resolve(
      env_.preferredLanguages ? env_.preferredLanguages() : std::vector<std::string>{});
  // Taken once and captured below, so the question at posting time concerns the same token even if
  // another has been stored meanwhile.
  const std::optional<std::string> fingerprint =
      env_.lockIn ? env_.lockIn->storedTokenFingerprint() : std::nullopt;
  const LockInControl control = lockInControl(component);
  const auto grace = env_.lockIn ? env_.lockIn->graceApplies(control, fingerprint)
                                 : DeviceSetupLockIn::GraceAnswer::undecided;
  // An undecided grace gets the plain wording here, as does a missing lock-in.
  const auto [title, body] = switchedOffNoticeText(component,
                                                   grace == DeviceSetupLockIn::GraceAnswer::applies
                                                       ? SwitchedOffNoticeVariant::grace
                                                       : SwitchedOffNoticeVariant::plain,
                                                   locale);
  logLine("[DeviceSetup] " + std::string(rawValue(component)) +
          " switched off: posting the notice");

  platform::NotificationRequest request;
  request.identifier = switchedOffNoticeIdentifier(component);
  request.title = title;
  request.body = body;
  if (const auto gesture = NotificationSoundGestures::forKey(request.identifier)) {
    request.soundName = NotificationSoundGestures::fileName(*gesture);
  }

  // Held weakly, so a waiting notice does not keep the coordinator alive.
  const std::weak_ptr<DeviceSetupActions> weak = weak_from_this();
  auto shouldStillPost = [weak, ticket] {
    const auto self = weak.lock();
    // A generation that has moved on since the ticket was issued voids this notice.
    if (!self || self->offNotices_.generation(ticket.component) != ticket.generation) {
      return false;
    }
    const ComponentObservation now = self->noticeReading(ticket.component);
    // Tests for "not on" rather than "off": an inconclusive reading still lets the notice through,
    // while a return to on or the app's own work stops it.
    return now.reading != ComponentReading::on && !now.suppressed;
  };
  auto textAtPost = [weak, component, control, fingerprint,
                     locale]() -> std::optional<std::pair<std::string, std::string>> {
    const auto self = weak.lock();
    if (!self || !self->env_.lockIn) {
      return std::nullopt;
    }
    switch (self->env_.lockIn->graceApplies(control, fingerprint)) {
    case DeviceSetupLockIn::GraceAnswer::applies:
      return switchedOffNoticeText(component, SwitchedOffNoticeVariant::grace, locale);
    case DeviceSetupLockIn::GraceAnswer::doesNotApply:
      return switchedOffNoticeText(component, SwitchedOffNoticeVariant::plain, locale);
    // Undecided gives no text instead of picking a variant.
    case DeviceSetupLockIn::GraceAnswer::undecided:
      return std::nullopt;
    }
    return std::nullopt;
  };
  env_.notifications->deliverLater(std::move(request), env_.notifications->monotonicNow(),
                                   std::move(shouldStillPost), std::move(textAtPost));
}

} // namespace qm
