#include "base/files/InstanceLock.h"

#include "base/log/LogLine.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace qm::files::InstanceLock {

std::variant<FileLock, Refusal> take(const std::string &path, const Words &words, const Env &env) {
  const double deadline = env.monotonicNow() + waitSeconds;
  for (;;) {
    int error = 0;
    // Only root may make it in /var/run, and only its owner may open it, so
    // no other account can hold it to keep the program from starting.
    auto lock = FileLock::tryAcquire(path, FileLock::Mode::exclusive, 0600, &error);
    if (lock) {
      return std::move(*lock);
    }
    if (error != EWOULDBLOCK) {
      return Refusal{unavailableStatus, words.program + ": cannot lock " + path + " (" +
                                            std::strerror(error) + "); not starting"};
    }
    if (env.monotonicNow() >= deadline) {
      return Refusal{runningStatus, words.program + ": " + words.otherCopy +
                                        " is running (it holds " + path + "); not starting"};
    }
    env.sleep(retrySeconds);
  }
}

void holdOrExit(const std::string &path, const Words &words) {
  const Env env{
      [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
      },
      [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }};
  auto taken = take(path, words, env);
  if (auto *refusal = std::get_if<Refusal>(&taken)) {
    log::writeStderrLine(refusal->message);
    std::exit(refusal->exitStatus);
  }
  // Never destroyed: the lock ends with the process, after its last thread.
  static const FileLock *const held = new FileLock(std::move(std::get<FileLock>(taken)));
  (void)held;
}

} // namespace qm::files::InstanceLock
