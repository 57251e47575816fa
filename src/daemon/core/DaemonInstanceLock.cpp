#include "daemon/core/DaemonInstanceLock.h"

#include "base/log/LogLine.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace qm::DaemonInstanceLock {

std::variant<files::FileLock, Refusal> take(const std::string &path, std::string_view modeName,
                                            const Env &env) {
  const double deadline = env.monotonicNow() + waitSeconds;
  for (;;) {
    int error = 0;
    // Only root may make it in /var/run, and only its owner may open it, so
    // no other account can hold it to keep the daemon from starting.
    auto lock = files::FileLock::tryAcquire(path, files::FileLock::Mode::exclusive, 0600, &error);
    if (lock) {
      return std::move(*lock);
    }
    if (error != EWOULDBLOCK) {
      return Refusal{unavailableStatus, "quillmarch-daemon: cannot lock " + path + " (" +
                                            std::strerror(error) + "); not starting"};
    }
    if (env.monotonicNow() >= deadline) {
      return Refusal{runningStatus, "quillmarch-daemon: another daemon of mode " +
                                        std::string(modeName) + " is running (it holds " + path +
                                        "); not starting"};
    }
    env.sleep(retrySeconds);
  }
}

void holdOrExit(const std::string &path, std::string_view modeName) {
  const Env env{
      [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
      },
      [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }};
  auto taken = take(path, modeName, env);
  if (auto *refusal = std::get_if<Refusal>(&taken)) {
    log::writeStderrLine(refusal->message);
    std::exit(refusal->exitStatus);
  }
  // Never destroyed: the lock ends with the process, after its last thread.
  static const files::FileLock *const held =
      new files::FileLock(std::move(std::get<files::FileLock>(taken)));
  (void)held;
}

} // namespace qm::DaemonInstanceLock
