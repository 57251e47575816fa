#include "base/dispatch/SpawnRetry.h"

#include "base/dispatch/ThreadStart.h"
#include "base/log/LogLine.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

namespace qm::dispatch {

namespace {

bool refusedForWant(int result) { return result == EAGAIN || result == ENOMEM; }

std::mutex episodesMutex;
// One episode per program; the programs a process starts are its own few.
std::map<std::string, StartEpisode> episodes;

std::chrono::milliseconds noteRefused(const std::string &what, int result) {
  std::lock_guard lock(episodesMutex);
  return episodes.try_emplace(what, "process " + log::escapeOutside(what))
      .first->second.refused(result);
}

void noteStarted(const std::string &what) {
  std::lock_guard lock(episodesMutex);
  if (const auto found = episodes.find(what); found != episodes.end()) {
    found->second.started();
  }
}

} // namespace

int spawnRetrying(const std::function<int()> &spawn, const std::string &what,
                  const std::function<void(std::chrono::milliseconds)> &sleep) {
  int result = 0;
  for (int tries = 1;; ++tries) {
    result = spawn();
    if (result == 0) {
      noteStarted(what);
      return result;
    }
    if (!refusedForWant(result)) {
      return result;
    }
    const auto wait = noteRefused(what, result);
    if (tries >= kSpawnTries) {
      return result;
    }
    if (sleep) {
      sleep(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
}

} // namespace qm::dispatch
