/*
 * Connects sleep and wake events to the coordinator. An event from the sleep watch hops to the
 * main queue and sets one of two flags, after which updateAccrual() passes on whether either is
 * set. A system wake also goes to the scheduler. The flags have no lock, so the handlers must run
 * on the main queue.
 */
#include "app/lock-in/LockInAppReporter.h"

#include <utility>

namespace qm {

std::shared_ptr<LockInAppReporter> LockInAppReporter::create(Parts parts) {
  // Copied first, because the next statement moves the environment away.
  auto mainQueue = parts.env.mainQueue;
  // The scheduler is copied, not moved: the reporter must wake the same one the coordinator sets
  // its timers on.
  auto coordinator = LockInAppCoordinator::create(std::move(parts.env), std::move(parts.defaults),
                                                  parts.queuePath, std::move(parts.secrets),
                                                  std::move(parts.transport), parts.scheduler);
  std::shared_ptr<LockInAppReporter> reporter(
      new LockInAppReporter(std::move(coordinator), std::move(parts.scheduler),
                            std::move(parts.sleepWatch), std::move(mainQueue)));
  reporter->updateAccrual();
  // weak_from_this() needs an owning shared_ptr, so this cannot move into the constructor.
  reporter->observeSleepWake();
  return reporter;
}

LockInAppReporter::LockInAppReporter(std::shared_ptr<LockInAppCoordinator> coordinator,
                                     std::shared_ptr<LockInScheduler> scheduler,
                                     std::shared_ptr<platform::SleepWatch> sleepWatch,
                                     std::shared_ptr<dispatch::SerialQueue> mainQueue)
    : coordinator_(std::move(coordinator)), scheduler_(std::move(scheduler)),
      sleepWatch_(std::move(sleepWatch)), mainQueue_(std::move(mainQueue)) {}

void LockInAppReporter::observeSleepWake() {
  if (!sleepWatch_) {
    return;
  }
  // Events hop to the main queue; a released reporter ignores them.
  const auto onMain = [weak = weak_from_this(),
                       queue = mainQueue_](void (LockInAppReporter::*handler)(bool)) {
    return [weak, queue, handler](bool asleep) {
      // The weak pointer is locked only when the task runs, so a queued event does not keep the
      // reporter alive.
      queue->async([weak, handler, asleep] {
        if (auto self = weak.lock()) {
          ((*self).*handler)(asleep);
        }
      });
    };
  };
  sleepWatch_->start({onMain(&LockInAppReporter::systemSleepChanged),
                      onMain(&LockInAppReporter::screensSleepChanged)});
}

void LockInAppReporter::systemSleepChanged(bool asleep) {
  systemAsleep_ = asleep;
  if (!asleep) {
    scheduler_->systemDidWake();
  }
  updateAccrual();
}

void LockInAppReporter::screensSleepChanged(bool asleep) {
  screensAsleep_ = asleep;
  updateAccrual();
}

void LockInAppReporter::updateAccrual() {
  // If the screens wake while the system flag is still set, accrual stays paused.
  coordinator_->setAwakeAccrualPaused(systemAsleep_ || screensAsleep_);
}

void LockInAppReporter::accountDeletedAt(std::optional<double> seconds) {
  coordinator_->accountDeletedAt(seconds);
}

} // namespace qm
