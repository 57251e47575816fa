#pragma once

#include "base/files/FileLock.h"

#include <functional>
#include <string>
#include <variant>

namespace qm {

// One daemon per mode: the lock file beside the mode's socket, taken before
// anything else and held for the life of the process. A second daemon of the
// mode refuses before it touches the running one's socket or files. A
// restart may find the last daemon still ending, so a held lock is tried
// again for a few seconds first.
namespace DaemonInstanceLock {

inline constexpr double waitSeconds = 5;
inline constexpr double retrySeconds = 0.1;
// sysexits: a daemon of this mode runs (EX_TEMPFAIL); the lock file cannot be
// made or locked (EX_CANTCREAT).
inline constexpr int runningStatus = 75;
inline constexpr int unavailableStatus = 73;

struct Refusal {
  int exitStatus = 0;
  std::string message;
};

struct Env {
  std::function<double()> monotonicNow;
  std::function<void(double seconds)> sleep;
};

// The lock at `path`, or why this daemon must not start.
std::variant<files::FileLock, Refusal> take(const std::string &path, std::string_view modeName,
                                            const Env &env);

// Takes the mode's lock for good, or writes the refusal to standard error
// and ends the process with its status.
void holdOrExit(const std::string &path, std::string_view modeName);

} // namespace DaemonInstanceLock
} // namespace qm
