#pragma once

#include "app/device-setup/BlockingStatus.h"
#include "app/notifications/AppTracker.h"
#include "app/notifications/FeedbackPresenter.h"
#include "app/notifications/HabitReminderPresenter.h"
#include "app/notifications/LocalAlertPresenter.h"
#include "app/notifications/NotificationHelper.h"
#include "platform/UserDefaults.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qm {

// The notice steps of handling one successful status reply, in their fixed
// order: auto-track starts, depletions, task resumes, auto-track stops,
// refused app opens, habit reminders, local alerts. Depletions and task
// resumes go before the stops so that they can withdraw the stops they
// explain. Main thread only.
class StatusNotices {
public:
  struct Env {
    std::shared_ptr<NotificationHelper> helper;
    platform::UserDefaults *defaults = nullptr;
    // The app's language choice, then the system's languages.
    std::function<std::vector<std::string>()> preferredLanguages;
    AppTracker::DisplayName displayName;
  };

  explicit StatusNotices(Env env);

  // `pollGeneration` is the delivery generation read before the request
  // was sent, `polledAtMono` the app-clock time it was sent.
  void handle(const BlockingStatus &status, std::int64_t pollGeneration, double polledAtMono);

  AppTracker &appTracker() { return appTracker_; }

private:
  using UserInfo = std::map<std::string, std::map<std::string, std::string>>;
  void postNotice(const std::string &identifier, const std::string &title, const std::string &body,
                  const UserInfo &userInfo, const std::string &soundKey,
                  NotificationHelper::ShouldStillPost shouldStillPost);
  NotificationHelper::ShouldStillPost generationUnchanged(std::int64_t generation) const;

  Env env_;
  AppTracker appTracker_;
  HabitReminderPresenter reminderPresenter_;
  FeedbackPresenter feedbackPresenter_;
  LocalAlertPresenter localAlertPresenter_;
};

} // namespace qm
