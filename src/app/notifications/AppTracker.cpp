/*
 * Compares the sessions in a status reply with those of the last accepted one and posts start and
 * stop notices for the differences. The arbiter holds the state between calls: the app and web
 * baselines, the stops still waiting and the generation. notifyStarted records stops or withdraws
 * them; notifyStopped later posts those whose wait has run out. Calling them in that order lets a
 * session listed again cancel its stop before it is told.
 */
#include "app/notifications/AppTracker.h"

#include "app/notifications/HabitReminderPresenter.h"
#include "app/notifications/NotificationSoundGesture.h"
#include "base/crypto/Random.h"

#include <algorithm>
#include <set>

namespace qm {

using MacAppStrings::Key;

std::vector<std::string> AppTracker::sortedLabels(std::vector<std::string> labels) {
  std::sort(labels.begin(), labels.end());
  return labels;
}

void AppTracker::notifyStarted(const StartInputs &in, platform::UserDefaults &defaults) {
  std::map<std::string, std::string> current;
  for (const auto &session : in.appSessions) {
    // If a bundle identifier is listed twice, its last session wins.
    current.insert_or_assign(session.bundleId, session.sessionId);
  }

  std::vector<std::string> startedApps;
  auto &arbiter = stopArbiter_;
  if (arbiter.accept(in.pollGeneration, in.storedGeneration, in.signedOut)) {
    // No baseline means a reset came before this reply: its sessions are only recorded, with no
    // notices.
    if (arbiter.baseline) {
      const auto old = std::move(*arbiter.baseline);
      std::set<std::string> stopped;
      for (const auto &[bundleId, sessionId] : old) {
        if (StopToastArbiter::sessionMissing(bundleId, sessionId, current)) {
          stopped.insert(sessionId);
        }
      }
      if (in.stopNoticesOn && !stopped.empty()) {
        // The sessions one reply ends are held as a single stop, so two apps closing together give
        // one notice.
        arbiter.recordStop(std::move(stopped), in.nowMono);
      }
      for (const auto &[bundleId, sessionId] : current) {
        // An app present in both replies is not a start even under a new session id; its old
        // session still counts as a stop.
        if (old.contains(bundleId)) {
          continue;
        }
        // A session missing from a reply and listed again before its stop
        // was told never stopped.
        if (!arbiter.withdrawStop(sessionId)) {
          startedApps.push_back(bundleId);
        }
      }
    }
    arbiter.baseline = current;
  }

  std::vector<std::string> startedDomains;
  std::set<std::string> domains;
  std::map<std::string, std::optional<std::string>> sessionOfDomain;
  for (const auto &session : in.webSessions) {
    domains.insert(session.domain);
    sessionOfDomain.insert_or_assign(session.domain, session.sessionId);
  }
  // Web replies must also not be overtaken: once a poll begun at 50 is applied, one begun at 40 is
  // ignored.
  if (arbiter.accept(in.pollGeneration, in.storedGeneration, in.signedOut) &&
      in.pollStartMono >= arbiter.webPolledAtMono) {
    arbiter.webPolledAtMono = in.pollStartMono;
    if (!arbiter.webBaseline) {
      // A silent baseline: these sessions count as told.
      for (const auto &[domain, sessionId] : sessionOfDomain) {
        arbiter.announce(sessionId);
      }
    } else {
      for (const auto &domain : domains) {
        // The baseline filters out domains still running, and announce turns down a session
        // already told, such as one that was missing from a single reply.
        if (!arbiter.webBaseline->contains(domain) && arbiter.announce(sessionOfDomain[domain])) {
          startedDomains.push_back(domain);
        }
      }
    }
    arbiter.webBaseline = std::move(domains);
  }

  // Checked only after the baselines have moved, so turning notices on later does not announce
  // sessions that were already running.
  if (!in.startNoticesOn) {
    return;
  }
  std::vector<std::string> labels;
  // Sorted by identifier before the names are looked up, so "Zoom" comes ahead of
  // "com.apple.Safari" although the latter is shown as "Safari".
  for (const auto &bundleId : sortedLabels(std::move(startedApps))) {
    labels.push_back(displayName_ ? displayName_(bundleId).value_or(bundleId) : bundleId);
  }
  for (const auto &domain : sortedLabels(std::move(startedDomains))) {
    labels.push_back(domain);
  }
  for (const auto &label : labels) {
    post("auto-track-start", MacAppStrings::text(Key::autoTrackStartedTitle, in.locale),
         MacAppStrings::text(Key::autoTrackStartedBody, in.locale, {{"app", label}}),
         in.pollGeneration, defaults);
  }
}

void AppTracker::notifyStopped(MacAppStrings::Locale locale, platform::UserDefaults &defaults,
                               double nowMono) {
  // Taking the due stops also removes them from the pending list, so they are not counted again
  // next time.
  const std::size_t due = stopArbiter_.expire(nowMono);
  if (due < 1 || !stopArbiter_.generation) {
    return;
  }
  for (std::size_t i = 0; i < due; ++i) {
    post("auto-track-stop", MacAppStrings::text(Key::autoTrackStoppedTitle, locale),
         MacAppStrings::text(Key::autoTrackStoppedBody, locale), *stopArbiter_.generation,
         defaults);
  }
}

void AppTracker::post(const std::string &kind, const std::string &title, const std::string &body,
                      std::int64_t generation, platform::UserDefaults &defaults) {
  platform::NotificationRequest request;
  // The random part keeps several notices of one kind from sharing an identifier.
  request.identifier = kind + "-" + crypto::uuidV4();
  request.title = title;
  request.body = body;
  request.soundName = NotificationSoundGestures::soundNameForKey(request.identifier);
  // The callback holds defaults by reference, so that object must live as long as the helper may
  // call it. The generation is copied, fixing the one this notice belongs to.
  helper_->deliverLater(std::move(request), helper_->monotonicNow(), [&defaults, generation] {
    return HabitReminderPresenter::deliveryAllowed(generation, defaults);
  });
}

} // namespace qm
