#include "daemon/proxy/ProxyRelay.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

namespace qm {
namespace {

bool wouldRetry(int error) { return error == EINTR || error == EAGAIN || error == EWOULDBLOCK; }

struct Direction {
  int from;
  int to;
  std::vector<std::uint8_t> buffer;
  std::size_t start = 0;
  std::size_t end = 0;
  bool sourceEnded = false;
  bool passedOnEnd = false;

  bool hasPending() const { return start < end; }
  bool wantsInput() const { return !sourceEnded && !hasPending(); }

  // False when the destination failed.
  bool flush() {
    while (hasPending()) {
      const ssize_t n = ::send(to, buffer.data() + start, end - start, MSG_NOSIGNAL);
      if (n > 0) {
        start += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      return n < 0 && wouldRetry(errno);
    }
    start = end = 0;
    if (sourceEnded && !passedOnEnd) {
      ::shutdown(to, SHUT_WR);
      passedOnEnd = true;
    }
    return true;
  }

  // False when the source failed.
  bool fill() {
    for (;;) {
      const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
      if (n > 0) {
        start = 0;
        end = static_cast<std::size_t>(n);
        return true;
      }
      if (n == 0) {
        sourceEnded = true;
        return true;
      }
      if (errno == EINTR) {
        continue;
      }
      return wouldRetry(errno);
    }
  }
};

void makeNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) {
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
}

} // namespace

void ProxyRelay::run(int clientFD, int upstreamFD, std::vector<std::uint8_t> pending,
                     const std::function<bool()> &keepGoing) {
  makeNonBlocking(clientFD);
  makeNonBlocking(upstreamFD);
  std::array<Direction, 2> directions{
      Direction{clientFD, upstreamFD, std::move(pending)},
      Direction{upstreamFD, clientFD, std::vector<std::uint8_t>(bufferBytes)}};
  auto &up = directions[0];
  up.end = up.buffer.size();
  up.buffer.resize(std::max(up.buffer.size(), bufferBytes));
  if (!up.flush()) {
    return;
  }

  while (keepGoing()) {
    if (directions[0].passedOnEnd && directions[1].passedOnEnd) {
      return;
    }
    std::array<pollfd, 2> fds{};
    for (std::size_t i = 0; i < 2; ++i) {
      const auto &reading = directions[i];
      const auto &writing = directions[1 - i];
      fds[i].fd = reading.from;
      fds[i].events = static_cast<short>((reading.wantsInput() ? POLLIN : 0) |
                                         (writing.hasPending() ? POLLOUT : 0));
      // A hung-up socket reports POLLHUP whatever is asked; with nothing to
      // do on it now, leave it out so the poll does not spin.
      if (fds[i].events == 0) {
        fds[i].fd = -1;
      }
    }
    const int rc = ::poll(fds.data(), fds.size(), tickMilliseconds);
    if (rc < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (rc == 0) {
      continue;
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if ((fds[i].revents & POLLNVAL) != 0) {
        return;
      }
    }
    for (std::size_t i = 0; i < 2; ++i) {
      auto &direction = directions[i];
      const short sourceEvents = fds[i].revents;
      const short sinkEvents = fds[1 - i].revents;
      if (direction.hasPending() && (sinkEvents & (POLLOUT | POLLERR | POLLHUP)) != 0 &&
          !direction.flush()) {
        return;
      }
      if (direction.wantsInput() && (sourceEvents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        if (!direction.fill() || !direction.flush()) {
          return;
        }
      }
    }
  }
}

} // namespace qm
