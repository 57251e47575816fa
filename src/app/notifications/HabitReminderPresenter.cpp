/*
 * Keeps the sign-in state in the defaults as a flag and two counters, and turns unseen reminders
 * into notices. A poll carries the generation it was sent under; since sign-in and sign-out both
 * advance that counter, a reply from before the change no longer matches. The logout sequence
 * advances on sign-out alone and lets a late sign-in be refused.
 */
#include "app/notifications/HabitReminderPresenter.h"

namespace qm {

using platform::DefaultsValue;
using platform::UserDefaults;

namespace {

void increment(UserDefaults &defaults, const char *key) {
  (void)defaults.update(key, [](const std::optional<DefaultsValue> &current) {
    // A missing value or one that is not an integer counts as 0, so the first increment stores 1.
    const std::int64_t value = current ? current->asInteger().value_or(0) : 0;
    return std::optional(DefaultsValue::integer(value + 1));
  });
}

} // namespace

bool HabitReminderPresenter::isSignedOut(const UserDefaults &defaults) {
  const auto value = defaults.value(signedOutKey);
  if (!value) {
    return true;
  }
  // A value of another kind reads as false, as a Boolean read of it does.
  return value->asBool().value_or(false);
}

std::int64_t HabitReminderPresenter::deliveryGeneration(const UserDefaults &defaults) {
  return defaults.integerValue(deliveryGenerationKey).value_or(0);
}

std::int64_t HabitReminderPresenter::logoutSequence(const UserDefaults &defaults) {
  return defaults.integerValue(logoutSequenceKey).value_or(0);
}

bool HabitReminderPresenter::deliveryAllowed(std::int64_t generation,
                                             const UserDefaults &defaults) {
  return !isSignedOut(defaults) && deliveryGeneration(defaults) == generation;
}

void HabitReminderPresenter::setSignedOut(bool signedOut, UserDefaults &defaults) {
  (void)defaults.set(signedOutKey, DefaultsValue::boolean(signedOut));
  // Advances even when the flag keeps its value, so notices prepared before the call are dropped
  // in that case too.
  increment(defaults, deliveryGenerationKey);
  if (signedOut) {
    increment(defaults, logoutSequenceKey);
  }
}

bool HabitReminderPresenter::acceptSignIn(std::int64_t ifLogoutSequence, UserDefaults &defaults) {
  // If the caller read 0 and a sign-out has since made it 1, the sign-in is refused before
  // anything is written, and the user stays signed out.
  if (logoutSequence(defaults) != ifLogoutSequence) {
    return false;
  }
  (void)defaults.set(signedOutKey, DefaultsValue::boolean(false));
  increment(defaults, deliveryGenerationKey);
  return true;
}

std::vector<HabitReminderPresenter::Notification>
HabitReminderPresenter::present(const std::vector<PendingReminder> &reminders,
                                std::int64_t generation) {
  // Runs ahead of the gate check so that reminders arriving behind a closed gate are used up, not
  // shown later.
  const auto fresh =
      seen_.takeUnseen(reminders, [](const PendingReminder &r) { return r.eventId; });
  std::vector<Notification> notices;
  if (fresh.empty() || !deliveryAllowed(generation, *defaults_)) {
    return notices;
  }
  for (const auto &reminder : fresh) {
    notices.push_back({"intraday-" + std::to_string(reminder.eventId), reminder.notificationTitle,
                       reminder.body, generation});
  }
  return notices;
}

} // namespace qm
