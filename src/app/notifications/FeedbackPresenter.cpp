/*
 * Turns three kinds of feed entries into localized notices and keeps each event id from producing
 * a second one. Rejections and depletions are taken out of the feed through the seen store first,
 * then pass the gate (switch on, signed in, matching generation), and only then get their text.
 * Task resumes check the store without recording, because an entry may have to wait over several
 * calls until its status confirms it. All three feeds share one seen store, so an id is recorded
 * there even when no notice came of it.
 */
#include "app/notifications/FeedbackPresenter.h"

namespace qm {

using MacAppStrings::Key;
using MacAppStrings::Locale;

namespace {

template <class Entry> std::string eventIdOf(const Entry &entry) { return entry.eventId; }

// Has no default label, so a compiler that checks switches over enums can point out a reason added
// later without a line. The unconfirmed authorization yields nullopt because rejectionText gives
// it a body of its own.
std::optional<Key> reasonLine(AppRejectionReason reason) {
  switch (reason) {
  case AppRejectionReason::alwaysBlocked:
    return Key::reasonAlwaysBlocked;
  case AppRejectionReason::situation:
    return Key::reasonSituation;
  case AppRejectionReason::coinsDepleted:
    return Key::reasonCoinsDepleted;
  case AppRejectionReason::dailyCap:
    return Key::reasonDailyCap;
  case AppRejectionReason::activeTask:
    return Key::reasonActiveTask;
  case AppRejectionReason::unspecified:
    return Key::reasonUnspecified;
  case AppRejectionReason::authorizationUnconfirmed:
    break;
  }
  return std::nullopt;
}

} // namespace

std::vector<PendingAppRejection>
FeedbackPresenter::unseenRejections(const std::vector<PendingAppRejection> &entries) {
  return seen_.takeUnseen(entries, eventIdOf<PendingAppRejection>);
}

std::vector<PendingDepletion>
FeedbackPresenter::unseenDepletions(const std::vector<PendingDepletion> &entries) {
  return seen_.takeUnseen(entries, eventIdOf<PendingDepletion>);
}

// Reads the sign-in state from the defaults on each call, so a sign-out between two polls takes
// effect on the next one.
bool FeedbackPresenter::gateOpen(std::int64_t generation, bool switchOn) const {
  return switchOn && HabitReminderPresenter::deliveryAllowed(generation, session_.defaults());
}

std::optional<std::string> FeedbackPresenter::readableName(const std::string &bundleId) const {
  if (displayName_) {
    if (auto name = displayName_(bundleId)) {
      return name;
    }
  }
  // An identifier without a dot, such as "Terminal", can stand in as a name. One with a dot yields
  // nullopt, and the texts then use their unnamed wording.
  if (bundleId.find('.') != std::string::npos) {
    return std::nullopt;
  }
  return bundleId;
}

std::pair<std::string, std::string>
FeedbackPresenter::rejectionText(const std::optional<std::string> &app, AppRejectionReason reason,
                                 Locale locale) {
  // An empty name counts as no name, so the title never has a gap where the app should be.
  const bool named = app && !app->empty();
  const std::map<std::string, std::string> values =
      named ? std::map<std::string, std::string>{{"app", *app}}
            : std::map<std::string, std::string>{};
  if (reason == AppRejectionReason::authorizationUnconfirmed) {
    return {MacAppStrings::text(named ? Key::couldNotOpenTitle : Key::couldNotOpenTitleUnnamed,
                                locale, values),
            MacAppStrings::text(Key::couldNotOpenBody, locale)};
  }
  return {MacAppStrings::text(named ? Key::blockedTitle : Key::blockedTitleUnnamed, locale, values),
          MacAppStrings::text(reasonLine(reason).value_or(Key::reasonUnspecified), locale)};
}

std::pair<std::string, std::string>
FeedbackPresenter::depletionText(const std::vector<std::optional<std::string>> &names,
                                 Locale locale) {
  std::vector<std::string> display;
  for (const auto &name : names) {
    if (name && !name->empty()) {
      display.push_back(*name);
    }
  }
  const std::size_t named = display.size();
  const std::size_t total = names.size();
  // The readable names were collected first, so the padding lands behind them: {nullopt,
  // "example.com"} becomes {"example.com", "this app"}. This makes display[0] a real name whenever
  // named is above zero.
  display.resize(total, MacAppStrings::text(Key::unknownAppInline, locale));

  std::string body;
  if (named > 0) {
    if (total == 2) {
      body = MacAppStrings::text(Key::outOfCoinsBodyTwo, locale,
                                 {{"first", display[0]}, {"second", display[1]}});
    } else if (total == 1) {
      body = MacAppStrings::text(Key::outOfCoinsBodyOne, locale, {{"target", display[0]}});
    } else {
      // The first name is spelled out and the rest are counted, so four targets with one readable
      // name give "Safari and 3 more".
      body = MacAppStrings::text(Key::outOfCoinsBodyMany, locale,
                                 {{"first", display[0]}, {"count", std::to_string(total - 1)}});
    }
  } else if (total > 1) {
    body = MacAppStrings::text(Key::outOfCoinsBodyAppsUnnamed, locale,
                               {{"count", std::to_string(total)}});
  } else {
    // Reached with a single unnamed target, and also with an empty list.
    body = MacAppStrings::text(Key::outOfCoinsBodyOneUnnamed, locale);
  }
  return {MacAppStrings::text(Key::outOfCoinsTitle, locale), std::move(body)};
}

std::vector<FeedbackPresenter::Notification>
FeedbackPresenter::appRejectionNotifications(const std::vector<PendingAppRejection> &entries,
                                             std::int64_t generation, bool switchOn,
                                             Locale locale) {
  // Must come before the gate check: taking the entries records their ids, so a notice held back
  // by a closed gate does not turn up once the gate opens.
  const auto fresh = unseenRejections(entries);
  std::vector<Notification> notices;
  if (fresh.empty() || !gateOpen(generation, switchOn)) {
    return notices;
  }
  for (const auto &entry : fresh) {
    // Entries of another kind give no notice, but their ids are already recorded by now.
    if (entry.kind != PendingAppRejection::Kind::rejectedOpen) {
      continue;
    }
    auto [title, body] = rejectionText(readableName(entry.app), entry.reason, locale);
    notices.push_back({"app-rejected-" + entry.eventId,
                       std::move(title),
                       std::move(body),
                       generation,
                       std::nullopt,
                       {}});
  }
  return notices;
}

std::vector<FeedbackPresenter::Notification>
FeedbackPresenter::depletionNotifications(const std::vector<PendingDepletion> &entries,
                                          std::int64_t generation, bool switchOn, Locale locale) {
  const auto fresh = unseenDepletions(entries);
  std::vector<Notification> notices;
  if (fresh.empty() || !gateOpen(generation, switchOn)) {
    return notices;
  }
  for (const auto &entry : fresh) {
    std::vector<std::optional<std::string>> names;
    for (const auto &target : entry.targets) {
      // A website's domain is shown as it is. Passed through readableName it would be lost, since
      // a domain contains a dot.
      names.push_back(target.kind == PendingDepletion::Target::Kind::website
                          ? std::optional(target.target)
                          : readableName(target.target));
    }
    auto [title, body] = depletionText(names, locale);
    notices.push_back({"no-lp-" + entry.eventId, std::move(title), std::move(body), generation,
                       std::nullopt, entry.closingSessionIds});
  }
  return notices;
}

std::vector<FeedbackPresenter::Notification>
FeedbackPresenter::taskResumeNotifications(const std::vector<PendingTaskResume> &entries,
                                           std::int64_t generation, bool switchOn, Locale locale,
                                           const TaskResumeContext &context) {
  std::vector<Notification> notices;
  if (entries.empty()) {
    return notices;
  }
  std::vector<PendingTaskResume> fresh;
  for (const auto &entry : entries) {
    const bool repeat = std::any_of(fresh.begin(), fresh.end(), [&](const auto &taken) {
      return taken.eventId == entry.eventId;
    });
    // The store is only asked here, not written, so an entry still waiting for confirmation comes
    // up again on the next poll. The scan above drops an id that occurs twice in the same reply.
    if (!repeat && !seen_.contains(entry.eventId)) {
      fresh.push_back(entry);
    }
  }
  // Forget the first sightings of entries the daemon no longer serves.
  std::erase_if(unconfirmedSince_, [&](const auto &sighting) {
    return std::none_of(fresh.begin(), fresh.end(),
                        [&](const auto &entry) { return entry.eventId == sighting.first; });
  });
  if (fresh.empty()) {
    return notices;
  }

  std::vector<std::string> handled;
  const bool open = gateOpen(generation, switchOn);
  for (const auto &entry : fresh) {
    const bool confirmed = !context.anyAppSessionListed && context.activeTaskTitle &&
                           *context.activeTaskTitle == entry.taskTitle;
    // Waiting makes sense only while the gate is open. With a closed gate the entry falls through,
    // is recorded as handled and gives no notice.
    if (open && !confirmed) {
      // try_emplace leaves an existing time alone, so the wait is measured from the first
      // unconfirmed sighting and later polls do not extend it.
      const double since =
          unconfirmedSince_.try_emplace(entry.eventId, context.nowMono).first->second;
      if (context.nowMono - since < taskResumeServingSeconds) {
        continue;
      }
    }
    // Gets here when the entry is confirmed, the gate is closed or the wait has run out; of these,
    // only a confirmed entry with an open gate is shown.
    handled.push_back(entry.eventId);
    unconfirmedSince_.erase(entry.eventId);
    if (open && confirmed) {
      notices.push_back(
          {"task-resumed-" + entry.eventId,
           MacAppStrings::text(Key::taskResumedTitle, locale, {{"task", entry.taskTitle}}),
           MacAppStrings::text(Key::taskResumedBody, locale),
           generation,
           entry.closingSessionId,
           {}});
    }
  }
  // Records just the settled entries; those skipped by the continue above stay unseen.
  seen_.record(handled);
  return notices;
}

} // namespace qm
