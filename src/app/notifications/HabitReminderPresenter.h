#pragma once

#include "app/device-setup/FeedEntries.h"
#include "app/notifications/SeenIdStore.h"
#include "platform/UserDefaults.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qm {

// The backend's habit and task reminders, each shown once, and the sign-in
// gate of every notice the daemon feeds: whether the user is signed out,
// and the delivery generation that every sign-in and sign-out moves on, so
// notices prepared under the old state are dropped at posting time.
class HabitReminderPresenter {
public:
  static constexpr const char *signedOutKey = "habitReminders.signedOut";
  static constexpr const char *deliveryGenerationKey = "habitReminders.deliveryGeneration";
  static constexpr const char *logoutSequenceKey = "habitReminders.logoutSequence";
  static constexpr const char *seenEventIdsKey = "habitReminders.seenEventIds";

  struct Notification {
    std::string identifier;
    std::string title;
    std::string body;
    std::int64_t generation = 0;
    bool operator==(const Notification &) const = default;
  };

  explicit HabitReminderPresenter(platform::UserDefaults &defaults)
      : defaults_(&defaults), seen_(defaults, seenEventIdsKey) {}

  platform::UserDefaults &defaults() const { return *defaults_; }

  // The reminders not seen before, recorded as seen whether or not they are
  // shown; none while signed out or when the generation has moved on since
  // the poll was sent.
  std::vector<Notification> present(const std::vector<PendingReminder> &reminders,
                                    std::int64_t generation);

  // Absent counts as signed out (a fresh install).
  static bool isSignedOut(const platform::UserDefaults &defaults);
  static std::int64_t deliveryGeneration(const platform::UserDefaults &defaults);
  static std::int64_t logoutSequence(const platform::UserDefaults &defaults);
  // Signed out and the generation is `generation`.
  static bool deliveryAllowed(std::int64_t generation, const platform::UserDefaults &defaults);
  static void setSignedOut(bool signedOut, platform::UserDefaults &defaults);
  // Signs in unless a sign-out came after the token was handed over (the
  // logout sequence moved on); answers whether the sign-in took effect.
  static bool acceptSignIn(std::int64_t ifLogoutSequence, platform::UserDefaults &defaults);

private:
  platform::UserDefaults *defaults_;
  SeenIdStore<std::int64_t> seen_;
};

} // namespace qm
