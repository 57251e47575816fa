/*
 * Turns a polled status into notices handed to the helper for delivery. The steps in handle run in
 * a fixed order: session starts, depletions, task resumes, session stops, and then rejections,
 * reminders and local alerts. Depletions and resumes may change the tracker's stop arbiter, so
 * they come before the stops. The notices posted through postNotice carry a check that compares
 * the stored delivery generation with the one they were made under.
 */
#include "app/notifications/StatusNotices.h"

#include "app/notifications/NotificationSoundGesture.h"

namespace qm {

namespace {

bool onUnlessFalse(const std::optional<bool> &flag) { return flag.value_or(true); }

} // namespace

// The argument is moved into env_ at once, so the other members must be built from env_, which has
// to be declared ahead of them. The feedback and local alert presenters both refer to the one
// reminderPresenter_.
StatusNotices::StatusNotices(Env env)
    : env_(std::move(env)), appTracker_(env_.helper, env_.displayName),
      reminderPresenter_(*env_.defaults),
      feedbackPresenter_(*env_.defaults, reminderPresenter_, env_.displayName),
      localAlertPresenter_(*env_.defaults, reminderPresenter_) {}

NotificationHelper::ShouldStillPost
StatusNotices::generationUnchanged(std::int64_t generation) const {
  // Captures the defaults and the number instead of this, so the check does not reach back into
  // this object. The stored generation is read afresh on each call: a notice made under 4 fails
  // the check once the store says 5.
  return [defaults = env_.defaults, generation] {
    return HabitReminderPresenter::deliveryGeneration(*defaults) == generation;
  };
}

void StatusNotices::postNotice(const std::string &identifier, const std::string &title,
                               const std::string &body, const UserInfo &userInfo,
                               const std::string &soundKey,
                               NotificationHelper::ShouldStillPost shouldStillPost) {
  platform::NotificationRequest request;
  request.identifier = identifier;
  request.title = title;
  request.body = body;
  request.userInfo = userInfo;
  // The key is separate from the identifier because local alerts choose their sound by
  // soundPrefix. A key that matches no kind leaves soundName empty, which means the default sound.
  request.soundName = NotificationSoundGestures::soundNameForKey(soundKey);
  env_.helper->deliverLater(std::move(request), env_.helper->monotonicNow(),
                            std::move(shouldStillPost));
}

void StatusNotices::handle(const BlockingStatus &status, std::int64_t pollGeneration,
                           double polledAtMono) {
  auto &defaults = *env_.defaults;
  const auto locale = MacAppStrings::resolve(env_.preferredLanguages ? env_.preferredLanguages()
                                                                     : std::vector<std::string>{});
  // Read once, so the start, resume and stop steps of this poll all work with the same time.
  const double now = env_.helper->monotonicNow();
  // Static, so the reference below has something lasting to bind to when the status carries no
  // session list, and no list is copied when it does.
  static const std::vector<BlockingStatus::AutoTrackSessionInfo> noSessions;
  const auto &appSessions = status.autoTrackSessions ? *status.autoTrackSessions : noSessions;
  // A flag absent from the status counts as on. This one governs both stop notices and task-resume
  // notices.
  const bool stopSwitch = onUnlessFalse(status.notifyMacosAutoTrackStop);

  appTracker_.notifyStarted(
      {.appSessions = appSessions,
       .webSessions = status.webAutoTrackSessions,
       .startNoticesOn = onUnlessFalse(status.notifyMacosAutoTrackStart),
       .stopNoticesOn = stopSwitch,
       .locale = locale,
       .pollGeneration = pollGeneration,
       .storedGeneration = HabitReminderPresenter::deliveryGeneration(defaults),
       .signedOut = HabitReminderPresenter::isSignedOut(defaults),
       .pollStartMono = polledAtMono,
       .nowMono = now},
      defaults);

  for (const auto &notice :
       feedbackPresenter_.depletionNotifications(status.pendingDepletions, pollGeneration,
                                                 onUnlessFalse(status.notifyMacosNoLp), locale)) {
    // Hands over the sessions this notice already covers; it has to happen before notifyStopped
    // runs below.
    appTracker_.stopArbiter().absorb(notice.closingSessionIds);
    postNotice(notice.identifier, notice.title, notice.body, {}, notice.identifier,
               generationUnchanged(notice.generation));
  }

  for (const auto &notice : feedbackPresenter_.taskResumeNotifications(
           status.pendingTaskResumes, pollGeneration, stopSwitch, locale,
           {.anyAppSessionListed = !appSessions.empty(),
           .activeTaskTitle = status.display.activeTaskTitle,
           .nowMono = now})) {
    // Only the presence of an id is tested, and clearPending takes no id, so the clearing is not
    // limited to that session.
    if (notice.closingSessionId) {
      appTracker_.stopArbiter().clearPending();
    }
    postNotice(notice.identifier, notice.title, notice.body, {}, notice.identifier,
               generationUnchanged(notice.generation));
  }

  // Must follow the two loops above, or the stops would be handled without what they absorbed or
  // cleared.
  appTracker_.notifyStopped(locale, defaults, now);

  for (const auto &notice : feedbackPresenter_.appRejectionNotifications(
           status.pendingAppRejections, pollGeneration, onUnlessFalse(status.notifyMacosAppBlocked),
           locale)) {
    postNotice(notice.identifier, notice.title, notice.body, {}, notice.identifier,
               generationUnchanged(notice.generation));
  }

  // Reminders and local alerts are passed no on/off flag from the status, unlike the kinds above.
  for (const auto &notice : reminderPresenter_.present(status.pendingReminders, pollGeneration)) {
    postNotice(notice.identifier, notice.title, notice.body, {}, notice.identifier,
               generationUnchanged(notice.generation));
  }

  for (const auto &notice :
       localAlertPresenter_.present(status.pendingLocalAlerts, pollGeneration, polledAtMono)) {
    auto unchanged = generationUnchanged(notice.generation);
    // Adds a deadline to the generation check, tested when the check is called: for a deadline of
    // 530, 529.9 passes and 530 does not. The helper is held weakly because this check is handed
    // to that same helper, and a strong pointer stored there would keep it alive. If the helper is
    // gone, the answer is no.
    postNotice(notice.identifier, notice.title, notice.body, notice.userInfo, notice.soundPrefix,
               [unchanged, helper = std::weak_ptr(env_.helper), deadline = notice.deadlineMono] {
                 const auto alive = helper.lock();
                 return unchanged() && alive && alive->monotonicNow() < deadline;
               });
  }
}

} // namespace qm
