#pragma once

#include "base/files/FileLock.h"

#include <functional>
#include <string>
#include <variant>

namespace qm::files {

// One running copy of a program: a lock file taken before anything else and
// held for the life of the process. A second copy refuses before it touches
// the running one's files, sockets or queues, and says so in words. A restart
// may find the last copy still ending, so a held lock is tried again for a
// few seconds first.
namespace InstanceLock {

inline constexpr double waitSeconds = 5;
inline constexpr double retrySeconds = 0.1;
// sysexits: another copy runs (EX_TEMPFAIL); the lock file cannot be made or
// locked (EX_CANTCREAT).
inline constexpr int runningStatus = 75;
inline constexpr int unavailableStatus = 73;

// How a refusal names the program ("quillmarch-daemon") and the copy that
// holds the lock ("another daemon of mode prod").
struct Words {
  std::string program;
  std::string otherCopy;
};

struct Refusal {
  int exitStatus = 0;
  std::string message;
};

struct Env {
  std::function<double()> monotonicNow;
  std::function<void(double seconds)> sleep;
};

// The lock at `path` (root's alone, 0600), or why this copy must not start.
std::variant<FileLock, Refusal> take(const std::string &path, const Words &words, const Env &env);

// Takes the lock for good, or writes the refusal to standard error and ends
// the process with its status.
void holdOrExit(const std::string &path, const Words &words);

} // namespace InstanceLock
} // namespace qm::files
