// The engine's answers to the status reply: one synchronous trip through the
// engine queue from a control-socket handler carries all it reads. The trip
// only reads, so it is neither counted nor followed by the step that ends
// every other task: that step checks the whole policy for a changed
// admission record, and every poll would wait for it behind the one engine
// thread.

#include "daemon/core/BlockingEngine.h"

#include <algorithm>
#include <cassert>

namespace qm {

StatusSnapshot BlockingEngine::statusSnapshot(const std::function<void()> &begun) {
  assert(!isOnEngineQueue());
  return readOnEngineQueue([&] {
    StatusSnapshot snapshot;
    if (begun) {
      begun();
    }
    const double monoNow = clock->monotonicSeconds();
    const std::int64_t epoch = accountEpoch;
    snapshot.state = statusView.of(currentState, queue->tasksBegun());
    snapshot.energy = liveEnergy();
    snapshot.calendarBlocking = lastCalendarBlocking;
    snapshot.authTokenInvalid = authTokenInvalid;
    snapshot.webMeteringOwner = lastWebMeteringOwner;
    snapshot.beaconRelease = beaconReleaseStatus();
    snapshot.pendingReminders = reminderBuffer.served(epoch, monoNow);
    snapshot.pendingAppRejections = appRejectionBuffer.served(epoch, monoNow);
    snapshot.pendingTaskResumes = taskResumeBuffer.served(epoch, monoNow);
    // A resume that came with a depletion still collecting waits until the
    // depletion is shown, so the app tells them in order.
    std::erase_if(snapshot.pendingTaskResumes, [&](const TaskResumeBuffer::Entry &resume) {
      return depletionFeedback.holdsResume(resume.receivedAtMono, epoch, monoNow);
    });
    snapshot.pendingLocalAlerts = localAlertBuffer.served(epoch, monoNow);
    snapshot.pendingDepletions = depletionFeedback.served(epoch, monoNow);
    snapshot.meteredProxyPort = meteredProxyPort;
    snapshot.syncedWebConfig = didSyncWebConfig;
    return snapshot;
  });
}

bool BlockingEngine::statusReadMayBeShared() const {
  assert(isOnEngineQueue());
  return queue->tasksWaiting() == 0;
}

std::optional<std::uint16_t> BlockingEngine::meteredProxyBoundPort() {
  assert(!isOnEngineQueue());
  std::optional<std::uint16_t> port;
  queue->sync([&] { port = meteredProxyPort; });
  return port;
}

bool BlockingEngine::hasSyncedWebConfig() {
  assert(!isOnEngineQueue());
  bool synced = false;
  queue->sync([&] { synced = didSyncWebConfig; });
  return synced;
}

} // namespace qm
