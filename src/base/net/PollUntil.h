#pragma once

#include <chrono>
#include <optional>
#include <poll.h>
#include <span>

namespace qm::net {

// Polls `fd` for `events` until poll reports any of them (or an error) or
// `deadline` (uptime clock) passes; an interrupted poll is tried again. The
// revents poll gave, or nullopt at the deadline or when poll itself fails.
std::optional<short> pollUntil(int fd, short events,
                               std::chrono::steady_clock::time_point deadline);

// One poll of every descriptor in `fds` for at most `timeoutMilliseconds`:
// how many are ready, 0 as well when a signal interrupted it, -1 when poll
// failed otherwise.
int pollAll(std::span<pollfd> fds, int timeoutMilliseconds);

// Whether `fd` shows any of `events` (or an error, or a hang-up) now.
bool readyNow(int fd, short events);

} // namespace qm::net
