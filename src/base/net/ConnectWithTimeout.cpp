/*
 * Connects a socket within a deadline by making it non-blocking, starting the connect and waiting
 * for it to finish. A full local queue is handled first, by connectRetryingBusy(); an attempt
 * still under way then goes to waitWritable(), and the socket's own error decides. The flags read
 * at the start are put back last, and only on success.
 */
#include "base/net/ConnectWithTimeout.h"

#include "base/net/PollUntil.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <thread>

namespace qm::net {
namespace {

using Clock = std::chrono::steady_clock;

int fcntlRetrying(int fd, int command, int argument) {
  int rc;
  do {
    rc = ::fcntl(fd, command, argument);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

bool waitWritable(int fd, Clock::time_point deadline) {
  const auto revents = pollUntil(fd, POLLOUT, deadline);
  // An error or hang-up fails the wait even when POLLOUT is reported with it.
  return revents && (*revents & (POLLERR | POLLHUP | POLLNVAL)) == 0 && (*revents & POLLOUT) != 0;
}

} // namespace

int connectRetryingBusy(int fd, const sockaddr *address, socklen_t length,
                        Clock::time_point deadline) {
  const auto until =
      std::min(deadline, Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(busyRetrySeconds)));
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const int rc = ::connect(fd, address, length);
    // Gives up when the next pause would reach the limit, rather than sleeping past it. Pauses run
    // 1, 2, 4, 8, 16, 32 and then 50 ms.
    if (rc == 0 || errno != EAGAIN || Clock::now() + pause >= until) {
      return rc;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

bool connectWithTimeout(int fd, const sockaddr *address, socklen_t length,
                        Clock::time_point deadline) {
  const int flags = fcntlRetrying(fd, F_GETFL, 0);
  if (flags < 0 || fcntlRetrying(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return false;
  }
  if (connectRetryingBusy(fd, address, length, deadline) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      return false;
    }
    if (!waitWritable(fd, deadline)) {
      return false;
    }
    // Writable only means the attempt has ended; SO_ERROR tells whether it succeeded.
    int error = 0;
    socklen_t errorLength = sizeof error;
    int rc;
    do {
      rc = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLength);
    } while (rc < 0 && errno == EINTR);
    if (rc != 0 || error != 0) {
      return false;
    }
  }
  // A connected socket whose flags cannot be restored is reported as a failure.
  return fcntlRetrying(fd, F_SETFL, flags) >= 0;
}

bool connectWithTimeout(int fd, const sockaddr *address, socklen_t length, double timeoutSeconds) {
  // A negative timeout is taken as zero.
  const auto timeout = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::max(0.0, timeoutSeconds)));
  return connectWithTimeout(fd, address, length, Clock::now() + timeout);
}

} // namespace qm::net
