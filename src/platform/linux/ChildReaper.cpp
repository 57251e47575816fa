/*
 * Collects ended children so that they leave the process table: each on a detached thread blocked
 * in waitpid or, when no thread starts, from a list polled without blocking. Both entry points
 * sweep that list under one mutex.
 */
#include "platform/linux/ChildReaper.h"

#include "base/dispatch/ThreadStart.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <sys/wait.h>
#include <vector>

namespace qm::platform::ChildReaper {

namespace {

std::mutex mutex;
std::vector<pid_t> waiting;
dispatch::StartEpisode episode("a reaper of an ended child");

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// True when `pid` is gone: reaped now, or no child of ours any more.
bool reapedNow(pid_t pid) {
  int status = 0;
  pid_t got = 0;
  // WNOHANG gives 0 while the child still runs, which alone keeps it listed; its pid or an error
  // such as ECHILD drops it.
  while ((got = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  return got != 0;
}

// The caller holds `mutex`.
std::size_t sweepLocked() {
  waiting.erase(std::remove_if(waiting.begin(), waiting.end(), reapedNow), waiting.end());
  return waiting.size();
}

} // namespace

void reapInBackground(pid_t pid) {
  std::lock_guard lock(mutex);
  sweepLocked();
  int error = 0;
  if (auto thread = dispatch::threads::start([pid] { reap(pid); }, &error)) {
    episode.started();
    thread->detach();
    return;
  }
  episode.refused(error);
  waiting.push_back(pid);
}

std::size_t sweep() {
  std::lock_guard lock(mutex);
  return sweepLocked();
}

} // namespace qm::platform::ChildReaper
