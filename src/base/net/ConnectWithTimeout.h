#pragma once

#include <chrono>
#include <sys/socket.h>

namespace qm::net {

// Connects `fd` to `address` within `deadline` (uptime clock). The socket is
// made non-blocking for the attempt; on success its status flags are restored
// (a socket created non-blocking stays so). On failure the flags may be left
// changed: the caller closes the socket. An interrupted connect(2) counts as in
// progress, since retrying it on Linux fails with EALREADY.
bool connectWithTimeout(int fd, const sockaddr *address, socklen_t length,
                        std::chrono::steady_clock::time_point deadline);
bool connectWithTimeout(int fd, const sockaddr *address, socklen_t length, double timeoutSeconds);

// How long a connect to a local socket whose queue of pending connections is
// full (EAGAIN) is tried again: its server drains the queue when it wakes.
inline constexpr double busyRetrySeconds = 1;

// connect(2) on a non-blocking socket, tried again with short pauses while a
// local socket answers EAGAIN, until `deadline` or `busyRetrySeconds`
// have passed. The result and errno are those of the last try.
int connectRetryingBusy(int fd, const sockaddr *address, socklen_t length,
                        std::chrono::steady_clock::time_point deadline);

} // namespace qm::net
