#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace qm::dispatch {

// A process start that the machine refuses for want of process ids or memory
// (EAGAIN, ENOMEM) is tried again, backing off, up to `kSpawnTries` tries in
// all; then the caller fails closed with the last result. `spawn` returns 0
// or an errno value, as posix_spawn does. One line per episode of refusals
// of `what` (a program's path, or a fixed name where the path is a user's),
// however many callers meet it. `sleep` waits
// between tries (real sleeps when empty).
constexpr int kSpawnTries = 4;

int spawnRetrying(const std::function<int()> &spawn, const std::string &what,
                  const std::function<void(std::chrono::milliseconds)> &sleep = nullptr);

} // namespace qm::dispatch
