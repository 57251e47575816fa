/*
 * Turns each request and each helper result into an event for FilterManagerReducer, stores the
 * state that comes back and carries out the decision that comes with it. Completions passed in are
 * either answered at once or held until a later decision ends them. Helpers run on the worker, and
 * their outcome returns through deliver as a further event.
 */
#include "app/health/FilterManager.h"

namespace qm {

// The object must be owned by a shared_ptr, because runHelper calls weak_from_this.
std::shared_ptr<FilterManager> FilterManager::create(Env env) {
  return std::shared_ptr<FilterManager>(new FilterManager(std::move(env)));
}

void FilterManager::activate(FilterActivationOrigin origin, ActivationCompletion completion) {
  apply(FilterManagerReducer::Activate{origin, env_.newOperationId(), env_.bundledVersion},
        std::move(completion));
}

void FilterManager::settleLaunchActivation(const LaunchActivationOutcome &outcome,
                                           const std::string &detail) {
  apply(FilterManagerReducer::SettleLaunch{outcome, detail});
}

void FilterManager::whenLaunchSettled(
    std::function<void(const LaunchActivationOutcome &)> observer) {
  // After the launch has settled an observer is called at once, inside this call; before that it
  // is stored and called a single time.
  if (state_.launchOutcome) {
    observer(*state_.launchOutcome);
    return;
  }
  launchObservers_.push_back(std::move(observer));
}

void FilterManager::remove(RemovalCompletion completion) {
  apply(FilterManagerReducer::Remove{}, {}, std::move(completion));
}

void FilterManager::apply(const FilterManagerReducer::Event &event,
                          ActivationCompletion newCompletion, RemovalCompletion newRemoval) {
  auto [next, decision] = FilterManagerReducer::reduce(state_, event);
  state_ = std::move(next);
  for (const auto &line : decision.logLines) {
    env_.log(line);
  }
  // Take every callback out before calling any, so a callback that calls
  // back in finds the manager in its new state.
  ActivationCompletion waiting;
  // The old completion is moved out before a new one is stored, so a decision that does both ends
  // the old request and holds the new one.
  if (decision.completeWaiting) {
    waiting = std::move(waiting_);
    waiting_ = nullptr;
  }
  if (decision.keepNewCompletion) {
    waiting_ = std::move(newCompletion);
  }
  RemovalCompletion removal;
  if (decision.completeRemoval) {
    removal = std::move(removal_);
    removal_ = nullptr;
  }
  if (decision.runRemoveHelper) {
    removal_ = std::move(newRemoval);
  }
  std::vector<std::function<void(const LaunchActivationOutcome &)>> observers;
  if (decision.launchSettled) {
    observers.swap(launchObservers_);
  }

  for (const auto &lifecycle : decision.lifecycle) {
    if (onActivationLifecycle) {
      onActivationLifecycle(lifecycle);
    }
  }
  if (decision.runActivateHelper) {
    // The id is copied into the callback, so the result names the operation it was started for
    // even if another is current when it ends.
    const std::string operationId = state_.current ? state_.current->operationId : std::string();
    runHelper(platform::AdminVerb::activateFilter,
              [operationId](FilterManager &self, platform::AdminRunOutcome outcome) {
                self.apply(FilterManagerReducer::ActivationRan{operationId, std::move(outcome),
                                                               self.env_.now()});
              });
  }
  if (decision.runRemoveHelper) {
    runHelper(platform::AdminVerb::removeFilter,
              [](FilterManager &self, platform::AdminRunOutcome outcome) {
                self.apply(FilterManagerReducer::RemovalRan{std::move(outcome)});
              });
  }
  if (waiting && decision.completeWaiting) {
    waiting(*decision.completeWaiting);
  }
  if (newCompletion && decision.completeNew) {
    newCompletion(*decision.completeNew);
  }
  if (newRemoval && decision.refuseRemoval) {
    newRemoval(*decision.refuseRemoval);
  }
  if (removal && decision.completeRemoval) {
    removal(*decision.completeRemoval);
  }
  for (auto &observer : observers) {
    observer(*decision.launchSettled);
  }
}

void FilterManager::runHelper(
    platform::AdminVerb verb,
    std::function<void(FilterManager &, platform::AdminRunOutcome)> ended) {
  // A running helper does not keep the manager alive; if the manager is gone when the outcome is
  // delivered, the outcome is dropped.
  std::weak_ptr<FilterManager> weak = weak_from_this();
  platform::AdminRunner &admin = env_.admin;
  Deliver deliver = env_.deliver;
  // The job holds the admin runner by reference, so the runner must outlive any job on the worker.
  // The manager itself is touched only inside the delivered callback.
  env_.worker->async([weak, verb, &admin, deliver, ended = std::move(ended)] {
    platform::AdminRunOutcome outcome = admin.run(verb, {}, kRunDeadlineSeconds);
    deliver([weak, ended, outcome = std::move(outcome)] {
      if (auto self = weak.lock()) {
        ended(*self, outcome);
      }
    });
  });
}

} // namespace qm
