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

} // namespace qm::net
