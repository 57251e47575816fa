/*
 * Decides after each poll whether to queue the update prompt, and carries out the user's answer.
 * The conditions are tested twice, once when the prompt is queued and again when the presenter is
 * about to show it, because they can change in between. The last decision and the shown flag are
 * the only state kept here. Apart from the log, the hooks in Env are called without a test, so
 * they must be set.
 */
#include "app/status/DaemonUpdateOffer.h"

namespace qm {

using Decision = DaemonUpgradePolicy::Decision;

std::shared_ptr<DaemonUpdateOffer> DaemonUpdateOffer::create(Env env) {
  return std::shared_ptr<DaemonUpdateOffer>(new DaemonUpdateOffer(std::move(env)));
}

void DaemonUpdateOffer::offer(const Decision &decision) {
  // Polls repeat the same decision, so it is logged only when it differs from the last one.
  if (!lastDecision_ || *lastDecision_ != decision) {
    lastDecision_ = decision;
    log(decision.logLine());
  }
  if (decision.kind != Decision::Kind::upgrade || env_.removalInProgress()) {
    withdraw();
    return;
  }
  const auto onboarding = env_.onboardingActive();
  // An onboarding state that is not known yet holds the prompt back just as a running onboarding
  // does; the next poll tries again.
  if (promptShown_ || !onboarding || *onboarding || env_.installInFlight() ||
      env_.alerts->existingRequest(AppAlertPresenter::kDaemonUpgrade)) {
    return;
  }
  // The presenter's callbacks hold only a weak pointer, so a waiting prompt does not keep this
  // object alive, and one that outlives it is not shown.
  const std::weak_ptr<DaemonUpdateOffer> weak = weak_from_this();
  env_.alerts->present(
      {"Update the blocking service",
       decision.upgradePrompt(),
       AlertContent::Style::informational,
       {"Update Now", "Later"}},
      AppAlertPresenter::kDaemonUpgrade,
      [weak, decision] {
        auto self = weak.lock();
        return self && self->shouldPresent(decision);
      },
      [weak] {
        // The flag is set on showing, not on queueing, so a prompt dropped by shouldPresent can
        // still be offered later.
        if (auto self = weak.lock()) {
          self->promptShown_ = true;
        }
      },
      [weak](int response) {
        auto self = weak.lock();
        if (self && response == kAlertFirstButtonResponse) {
          self->updateNow();
        }
      });
}

bool DaemonUpdateOffer::shouldPresent(const Decision &decision) const {
  const auto onboarding = env_.onboardingActive();
  // A prompt queued for an older decision fails the comparison with lastDecision_, so its text
  // never names a version that a later poll has replaced.
  return !promptShown_ && lastDecision_ && *lastDecision_ == decision &&
         !env_.removalInProgress() && decision.kind == Decision::Kind::upgrade && onboarding &&
         !*onboarding && !env_.installInFlight();
}

void DaemonUpdateOffer::deviceSetupChanged() {
  const auto onboarding = env_.onboardingActive();
  if (onboarding && *onboarding &&
      env_.alerts->existingRequest(AppAlertPresenter::kDaemonUpgrade)) {
    log("[DaemonUpgrade] onboarding started: dismissing the update prompt until it ends");
    // Clearing the flag lets a poll after onboarding offer the prompt again, even if the user had
    // already seen it.
    promptShown_ = false;
    withdraw();
  }
}

void DaemonUpdateOffer::updateNow() {
  const auto offers = env_.offers();
  if (offers.updateDaemon) {
    env_.perform(DeviceSetupAction::updateDaemon);
    return;
  }
  if (offers.installDaemon) {
    env_.perform(DeviceSetupAction::installDaemon);
    return;
  }
  using Kind = DaemonHealth::State::Kind;
  const auto state = env_.daemonState();
  if (!env_.installInFlight() && state != Kind::checking && state != Kind::starting) {
    log("[MenuBar] Update Now: nothing to update any more");
    return;
  }
  log("[MenuBar] Update Now: daemon state not decidable yet; the offer returns on the next poll");
  // With the flag left set, offer would return early and the user's choice would be lost.
  promptShown_ = false;
}

void DaemonUpdateOffer::withdraw() {
  if (auto live = env_.alerts->existingRequest(AppAlertPresenter::kDaemonUpgrade)) {
    env_.alerts->finish(live);
  }
}

void DaemonUpdateOffer::log(const std::string &line) const {
  if (env_.log) {
    env_.log(line);
  }
}

} // namespace qm
