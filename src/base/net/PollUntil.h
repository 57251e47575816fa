#pragma once

#include <chrono>
#include <optional>

namespace qm::net {

// Polls `fd` for `events` until poll reports any of them (or an error) or
// `deadline` (uptime clock) passes; an interrupted poll is tried again. The
// revents poll gave, or nullopt at the deadline or when poll itself fails.
std::optional<short> pollUntil(int fd, short events,
                               std::chrono::steady_clock::time_point deadline);

} // namespace qm::net
