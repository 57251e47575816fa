#pragma once

#include "app/lock-in/LockInAppCoordinator.h"
#include "app/lock-in/LockInAppEnvironment.h"
#include "app/lock-in/LockInAppTransport.h"
#include "app/lock-in/LockInScheduler.h"
#include "lock-in/LockInDefaults.h"
#include "lock-in/LockInSecretStore.h"
#include "platform/SleepWatch.h"

#include <memory>
#include <optional>
#include <string>

namespace qm {

// The app's owner of its lock-in reporting: it builds the coordinator on the
// parts it is given, keeps awake time from accruing while the machine or its
// screens sleep, catches the retry timer up after a sleep, and forwards the
// account-deletion time the daemon's status reports. Lives as long as the
// app; everything runs on env.mainQueue.
class LockInAppReporter : public std::enable_shared_from_this<LockInAppReporter> {
public:
  struct Parts {
    LockInAppEnvironment env;
    std::shared_ptr<LockInDefaults> defaults;
    std::string queuePath;
    std::shared_ptr<LockInSecretStore> secrets;
    std::shared_ptr<LockInAppTransport> transport;
    std::shared_ptr<LockInScheduler> scheduler;
    std::shared_ptr<platform::SleepWatch> sleepWatch;
  };

  // Builds the coordinator and starts watching sleep and wake.
  static std::shared_ptr<LockInAppReporter> create(Parts parts);
  LockInAppReporter(const LockInAppReporter &) = delete;
  LockInAppReporter &operator=(const LockInAppReporter &) = delete;

  const std::shared_ptr<LockInAppCoordinator> &coordinator() const { return coordinator_; }

  // One confirmed deletion clears the credential once, however many status
  // replies repeat its time.
  void accountDeletedAt(std::optional<double> seconds);

  // The sleep watch's events, after their hop to the main queue.
  void systemSleepChanged(bool asleep);
  void screensSleepChanged(bool asleep);

  bool systemAsleep() const { return systemAsleep_; }
  bool screensAsleep() const { return screensAsleep_; }

private:
  LockInAppReporter(std::shared_ptr<LockInAppCoordinator> coordinator,
                    std::shared_ptr<LockInScheduler> scheduler,
                    std::shared_ptr<platform::SleepWatch> sleepWatch,
                    std::shared_ptr<dispatch::SerialQueue> mainQueue);

  void observeSleepWake();
  void updateAccrual();

  std::shared_ptr<LockInAppCoordinator> coordinator_;
  std::shared_ptr<LockInScheduler> scheduler_;
  std::shared_ptr<platform::SleepWatch> sleepWatch_;
  std::shared_ptr<dispatch::SerialQueue> mainQueue_;
  bool systemAsleep_ = false;
  bool screensAsleep_ = false;
};

} // namespace qm
