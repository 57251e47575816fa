/*
 * Decides what happens to the content filter's activation and removal without performing it:
 * reduce takes a state and one event, and returns the next state with a Decision naming the
 * effects. An activation spans two events, Activate and ActivationRan, tied together by the
 * operation id in state.current; a removal spans Remove and RemovalRan, tied by removalRunning.
 * Whatever ends the launch goes through settle, so the launch outcome is written once. The caller
 * has to pass the returned state into the next reduce, or superseded runs and repeated removals
 * would go unnoticed.
 */
#include "app/health/FilterManagerReducer.h"

namespace qm {

const char *filterActivationOriginName(FilterActivationOrigin origin) {
  return origin == FilterActivationOrigin::launchUpgrade ? "launchUpgrade" : "user";
}

namespace FilterManagerReducer {

namespace {

using Lifecycle = FilterActivationLifecycleEvent;
using platform::AdminRunOutcome;

void settle(State &state, Decision &decision, const LaunchActivationOutcome &outcome,
            const std::string &detail) {
  if (state.launchOutcome) {
    return; // only the first outcome of a launch counts
  }
  // The state remembers the outcome for later events, while launchSettled is present just in the
  // step that settled it, so observers are told once.
  state.launchOutcome = outcome;
  decision.launchSettled = outcome;
  decision.logLines.push_back("[FilterManager] launch activation settled: " + detail +
                              ", replaced=" + (outcome.replaced ? "true" : "false"));
}

FilterActivationOutcome failed(std::string error) {
  return {FilterActivationOutcome::Kind::failed, std::move(error)};
}

Step activate(State state, const Activate &event) {
  Decision decision;
  // A launch upgrade stops here: an activation already running keeps its place in state.current
  // and its waiting completion, and the new caller is answered through completeNew because its
  // completion is not kept.
  if (event.origin == FilterActivationOrigin::launchUpgrade) {
    settle(state, decision, {LaunchActivationOutcome::Kind::skipped, false}, kLaunchSkippedDetail);
    decision.completeNew = failed(kLaunchSkippedError);
    return {state, decision};
  }
  // The earlier caller hears that its activation was superseded rather
  // than waiting for ever.
  if (state.completionWaiting) {
    decision.completeWaiting = failed(kSupersededError);
  }
  // The old operation's ended event is queued before the new one's requested event, so a listener
  // sees op-1 close before op-2 opens.
  if (state.current) {
    decision.lifecycle.push_back({Lifecycle::Kind::ended, state.current->operationId, {}, false});
  }
  state.current = Activation{event.operationId, event.origin};
  decision.lifecycle.push_back(
      {Lifecycle::Kind::requested, event.operationId, event.bundledVersion, false});
  state.activationSubmittedThisLaunch = true;
  // May already be true: the old completion leaves through completeWaiting and the new one takes
  // its slot in the same step.
  state.completionWaiting = true;
  decision.keepNewCompletion = true;
  decision.runActivateHelper = true;
  decision.logLines.push_back(
      std::string("[FilterManager] activation request submitted (origin: ") +
      filterActivationOriginName(event.origin) + ")");
  return {state, decision};
}

Step activationRan(State state, const ActivationRan &event) {
  Decision decision;
  const bool succeeded = event.outcome.kind == AdminRunOutcome::Kind::succeeded;
  const std::string error = event.outcome.kind == AdminRunOutcome::Kind::cancelled
                                ? std::string(kCancelledError)
                                : event.outcome.failureText;
  // Logged ahead of the id check, so the end of a superseded run still leaves its line.
  decision.logLines.push_back(succeeded ? "[FilterManager] activation result: 0"
                                        : "[FilterManager] activation failed: " + error);
  if (!state.current || state.current->operationId != event.operationId) {
    return {state, decision}; // a superseded run changes nothing but the log
  }
  const std::string operationId = state.current->operationId;
  // A success queues started and then ended in one step; a failure or a cancellation queues ended
  // alone.
  if (succeeded) {
    settle(state, decision, {LaunchActivationOutcome::Kind::completed, false}, "finished (0)");
    decision.lifecycle.push_back({Lifecycle::Kind::started, operationId, {}, false});
    decision.logLines.push_back("[FilterManager] filter enabled");
  } else {
    settle(state, decision, {LaunchActivationOutcome::Kind::failed, false},
           "failed (" + error + ")");
  }
  decision.lifecycle.push_back({Lifecycle::Kind::ended, operationId, {}, false});
  state.current.reset();
  state.activationEndedAt = event.now;
  if (state.completionWaiting) {
    state.completionWaiting = false;
    decision.completeWaiting =
        succeeded ? FilterActivationOutcome{FilterActivationOutcome::Kind::finished, {}}
                  : failed(error);
  }
  return {state, decision};
}

Step remove(State state) {
  Decision decision;
  // One removal at a time. A present false, as opposed to an empty optional, gives the second
  // caller its answer at once, while the first removal goes on undisturbed.
  if (state.removalRunning) {
    decision.refuseRemoval = false;
    decision.logLines.push_back("[FilterManager] remove: a removal is already running");
    return {state, decision};
  }
  state.removalRunning = true;
  decision.runRemoveHelper = true;
  return {state, decision};
}

Step removalRan(State state, const RemovalRan &event) {
  Decision decision;
  // An end without a pending removal is dropped, so each accepted Remove gets one completeRemoval.
  if (!state.removalRunning) {
    return {state, decision};
  }
  state.removalRunning = false;
  const bool removed = event.outcome.kind == AdminRunOutcome::Kind::succeeded;
  decision.completeRemoval = removed;
  decision.logLines.push_back(removed ? "[FilterManager] remove: deactivation result 0"
                                      : "[FilterManager] remove: deactivation failed: " +
                                            (event.outcome.kind == AdminRunOutcome::Kind::cancelled
                                                 ? std::string(kCancelledError)
                                                 : event.outcome.failureText));
  return {state, decision};
}

} // namespace

Step reduce(State state, const Event &event) {
  if (const auto *e = std::get_if<Activate>(&event)) {
    return activate(std::move(state), *e);
  }
  if (const auto *e = std::get_if<ActivationRan>(&event)) {
    return activationRan(std::move(state), *e);
  }
  if (const auto *e = std::get_if<SettleLaunch>(&event)) {
    Decision decision;
    settle(state, decision, e->outcome, e->detail);
    return {std::move(state), decision};
  }
  if (std::holds_alternative<Remove>(event)) {
    return remove(std::move(state));
  }
  // Takes RemovalRan for granted: a new alternative in Event needs its own branch above, otherwise
  // std::get throws std::bad_variant_access.
  return removalRan(std::move(state), std::get<RemovalRan>(event));
}

} // namespace FilterManagerReducer

} // namespace qm
