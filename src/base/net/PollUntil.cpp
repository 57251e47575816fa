/*
 * Wraps poll for one descriptor with a deadline, for many with a timeout, and for a look without
 * waiting. Only pollUntil retries after a signal, working out the time left anew on each round so
 * that interruptions do not stretch the wait.
 */
#include "base/net/PollUntil.h"

#include <algorithm>
#include <cerrno>
#include <climits>

namespace qm::net {

std::optional<short> pollUntil(int fd, short events,
                               std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // Checked before polling, so a deadline already passed gives nullopt even for a ready
    // descriptor.
    if (now >= deadline) {
      return std::nullopt;
    }
    // Rounded up, so a poll that times out has reached the deadline.
    const auto remainingMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    pollfd descriptor{fd, events, 0};
    // A wait longer than INT_MAX milliseconds is cut to fit poll's int; the loop then polls again.
    const int rc =
        ::poll(&descriptor, 1, static_cast<int>(std::min<long long>(remainingMs, INT_MAX)));
    if (rc < 0 && errno == EINTR) {
      continue;
    }
    if (rc < 0) {
      return std::nullopt;
    }
    if (rc > 0) {
      return descriptor.revents;
    }
  }
}

int pollAll(std::span<pollfd> fds, int timeoutMilliseconds) {
  const int rc = ::poll(fds.data(), fds.size(), timeoutMilliseconds);
  return rc < 0 && errno == EINTR ? 0 : rc;
}

bool readyNow(int fd, short events) {
  pollfd ready{fd, events, 0};
  return ::poll(&ready, 1, 0) > 0 && ready.revents != 0;
}

} // namespace qm::net
