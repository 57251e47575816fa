#pragma once

#include "base/dispatch/SerialQueue.h"
#include "platform/ServiceControl.h"

#include <functional>
#include <memory>

namespace qm {

// Whether the service manager has the daemon's service in place, asked at
// launch off the main thread and within a deadline, so a hung manager never
// holds the launch.
namespace DaemonLoadedCheck {

inline constexpr const char *kDaemonUnit = "com.corvanta.daemon.service";
inline constexpr double kDeadlineSeconds = 5;

// Loaded: the manager knows the unit and it is enabled or running. A reading
// that failed is not loaded.
bool isLoaded(const platform::ServiceControl::ShowResult &shown);

// Reads on `worker` and hands the answer to `deliver` (the main thread).
// `services` must outlive the read.
void start(platform::ServiceControl &services, const std::shared_ptr<dispatch::SerialQueue> &worker,
           std::function<void(std::function<void()>)> deliver, std::function<void(bool)> done);

} // namespace DaemonLoadedCheck

} // namespace qm
