/*
 * Turns pending backend alerts into notices ready for posting. Ids already seen are filtered out,
 * then the session gate is checked, and what remains is copied into one notice per alert.
 */
#include "app/notifications/LocalAlertPresenter.h"

namespace qm {

std::vector<LocalAlertPresenter::Notification>
LocalAlertPresenter::present(const std::vector<PendingLocalAlert> &alerts, std::int64_t generation,
                             double now) {
  const auto fresh = seen_.takeUnseen(alerts, [](const PendingLocalAlert &a) { return a.alertId; });
  std::vector<Notification> notices;
  if (fresh.empty() || !HabitReminderPresenter::deliveryAllowed(generation, session_.defaults())) {
    return notices;
  }
  for (const auto &alert : fresh) {
    Notification notice;
    notice.identifier = alert.kind + "-" + std::to_string(alert.alertId);
    notice.title = alert.notificationTitle;
    notice.body = alert.body;
    notice.soundPrefix = alert.soundPrefix;
    notice.generation = generation;
    // The lifetime becomes an absolute time on the app clock: with now at 100 and 30 seconds to
    // live, the deadline is 130.
    notice.deadlineMono = now + alert.expiresInSeconds;
    if (alert.open) {
      notice.userInfo["open"] = *alert.open;
    }
    notices.push_back(std::move(notice));
  }
  return notices;
}

} // namespace qm
