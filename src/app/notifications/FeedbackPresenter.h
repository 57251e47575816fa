#pragma once

#include "app/device-setup/FeedEntries.h"
#include "app/notifications/HabitReminderPresenter.h"
#include "app/notifications/MacAppStrings.h"
#include "app/notifications/SeenIdStore.h"
#include "platform/UserDefaults.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qm {

// The daemon's feedback feeds (refused app opens, depletions, resumed
// tasks) as notices, each at most once: the daemon serves an entry in
// several replies with one stable id.
class FeedbackPresenter {
public:
  static constexpr const char *seenEventIdsKey = "macFeedback.seenEventIds";
  // How long the daemon serves a task resume; an entry that its status does
  // not yet confirm is looked at again until then.
  static constexpr double taskResumeServingSeconds = 120;

  using DisplayName = std::function<std::optional<std::string>(const std::string &bundleId)>;

  struct Notification {
    std::string identifier;
    std::string title;
    std::string body;
    std::int64_t generation = 0;
    std::optional<std::string> closingSessionId;
    std::set<std::string> closingSessionIds;
    bool operator==(const Notification &) const = default;
  };

  FeedbackPresenter(platform::UserDefaults &defaults, HabitReminderPresenter session,
                    DisplayName displayName)
      : seen_(defaults, seenEventIdsKey), session_(std::move(session)),
        displayName_(std::move(displayName)) {}

  std::vector<PendingAppRejection> unseenRejections(const std::vector<PendingAppRejection> &);
  std::vector<PendingDepletion> unseenDepletions(const std::vector<PendingDepletion> &);

  std::vector<Notification> appRejectionNotifications(const std::vector<PendingAppRejection> &,
                                                      std::int64_t generation, bool switchOn,
                                                      MacAppStrings::Locale locale);
  std::vector<Notification> depletionNotifications(const std::vector<PendingDepletion> &,
                                                   std::int64_t generation, bool switchOn,
                                                   MacAppStrings::Locale locale);

  struct TaskResumeContext {
    bool anyAppSessionListed = false;
    std::optional<std::string> activeTaskTitle;
    double nowMono = 0; // app clock
  };
  // An entry that its status does not confirm yet (an app session still
  // listed, or another active task title: the daemon's lists can lag one
  // poll behind the resume) stays unseen for its serving window, so a later
  // reply that confirms it still shows it.
  std::vector<Notification> taskResumeNotifications(const std::vector<PendingTaskResume> &,
                                                    std::int64_t generation, bool switchOn,
                                                    MacAppStrings::Locale locale,
                                                    const TaskResumeContext &context);

  static std::pair<std::string, std::string> rejectionText(const std::optional<std::string> &app,
                                                           AppRejectionReason reason,
                                                           MacAppStrings::Locale locale);
  static std::pair<std::string, std::string>
  depletionText(const std::vector<std::optional<std::string>> &names, MacAppStrings::Locale locale);
  // The display name, else the identifier itself when it has no "." (a
  // bundle identifier is never shown to the user).
  std::optional<std::string> readableName(const std::string &bundleId) const;

private:
  bool gateOpen(std::int64_t generation, bool switchOn) const;

  SeenIdStore<std::string> seen_;
  HabitReminderPresenter session_;
  DisplayName displayName_;
  // When each unconfirmed task resume was first seen (app clock).
  std::map<std::string, double> unconfirmedSince_;
};

} // namespace qm
