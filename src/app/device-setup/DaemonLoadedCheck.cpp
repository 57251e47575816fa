/*
 * Turns the service manager's reading of one unit into a yes or no on a worker queue, and passes
 * the answer on through the deliver closure.
 */
#include "app/device-setup/DaemonLoadedCheck.h"

namespace qm::DaemonLoadedCheck {

bool isLoaded(const platform::ServiceControl::ShowResult &shown) {
  const auto *state = std::get_if<platform::ServiceControl::UnitState>(&shown);
  // `masked` and `not-found` stop here, whatever the unit's other states say.
  if (state == nullptr || state->loadState != "loaded") {
    return false;
  }
  // A prefix test, so `enabled-runtime` counts as enabled too.
  const bool enabled = state->unitFileState.starts_with("enabled");
  const bool running = state->activeState == "active" || state->activeState == "activating" ||
                       state->activeState == "reloading";
  return enabled || running;
}

void start(platform::ServiceControl &services, const std::shared_ptr<dispatch::SerialQueue> &worker,
           std::function<void(std::function<void()>)> deliver, std::function<void(bool)> done) {
  worker->async([&services, deliver = std::move(deliver), done = std::move(done)] {
    const bool loaded = isLoaded(services.show(kDaemonUnit, kDeadlineSeconds));
    deliver([done, loaded] { done(loaded); });
  });
}

} // namespace qm::DaemonLoadedCheck
