#pragma once

#include "app/device-setup/FeedEntries.h"
#include "app/notifications/HabitReminderPresenter.h"
#include "app/notifications/SeenIdStore.h"
#include "platform/UserDefaults.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qm {

// Ready-made alerts the backend pushes to this device, each shown once,
// under the sign-in gate of the habit reminders, and never after the
// lifetime the daemon gave them.
class LocalAlertPresenter {
public:
  static constexpr const char *seenAlertIdsKey = "localAlerts.seenAlertIds";

  struct Notification {
    std::string identifier;
    std::string title;
    std::string body;
    std::string soundPrefix;
    std::int64_t generation = 0;
    double deadlineMono = 0; // app clock
    std::map<std::string, std::map<std::string, std::string>> userInfo;
    bool operator==(const Notification &) const = default;
  };

  LocalAlertPresenter(platform::UserDefaults &defaults, HabitReminderPresenter session)
      : seen_(defaults, seenAlertIdsKey), session_(std::move(session)) {}

  // `now` is the poll's start on the app clock.
  std::vector<Notification> present(const std::vector<PendingLocalAlert> &alerts,
                                    std::int64_t generation, double now);

private:
  SeenIdStore<std::int64_t> seen_;
  HabitReminderPresenter session_;
};

} // namespace qm
