#pragma once

#include "base/files/InstanceLock.h"

#include <string>
#include <string_view>
#include <variant>

namespace qm {

// One daemon per mode: the lock file beside the mode's socket, taken before
// anything else and held for the life of the process (files::InstanceLock).
namespace DaemonInstanceLock {

inline constexpr double waitSeconds = files::InstanceLock::waitSeconds;
inline constexpr double retrySeconds = files::InstanceLock::retrySeconds;
inline constexpr int runningStatus = files::InstanceLock::runningStatus;
inline constexpr int unavailableStatus = files::InstanceLock::unavailableStatus;

using Refusal = files::InstanceLock::Refusal;
using Env = files::InstanceLock::Env;

// The lock at `path`, or why this daemon must not start.
std::variant<files::FileLock, Refusal> take(const std::string &path, std::string_view modeName,
                                            const Env &env);

// Takes the mode's lock for good, or writes the refusal to standard error
// and ends the process with its status.
void holdOrExit(const std::string &path, std::string_view modeName);

} // namespace DaemonInstanceLock
} // namespace qm
