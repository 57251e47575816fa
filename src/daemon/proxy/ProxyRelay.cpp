#include "daemon/proxy/ProxyRelay.h"

#include "base/files/Descriptor.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qm {
namespace {

bool wouldRetry(int error) { return error == EINTR || error == EAGAIN || error == EWOULDBLOCK; }

// One way of the tunnel. Bytes move through a pipe with splice(2), so they
// are never copied through user space; bytes that arrived with the request
// head go first, from `pending`. Sockets that cannot splice fall back to a
// plain copy through the same pipe's worth of buffer.
struct Direction {
  int from;
  int to;
  std::vector<std::uint8_t> pending;
  std::size_t pendingStart = 0;
  files::Descriptor pipeRead;
  files::Descriptor pipeWrite;
  std::size_t inPipe = 0;
  std::size_t capacity = ProxyRelay::bufferBytes;
  bool copying = false;
  std::vector<std::uint8_t> copyBuffer;
  bool sourceEnded = false;
  bool passedOnEnd = false;

  Direction(int from, int to, std::vector<std::uint8_t> pending)
      : from(from), to(to), pending(std::move(pending)) {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
      pipeRead.reset(fds[0]);
      pipeWrite.reset(fds[1]);
      const int size =
          ::fcntl(pipeWrite.get(), F_SETPIPE_SZ, static_cast<int>(ProxyRelay::pipeBytes));
      capacity = size > 0 ? static_cast<std::size_t>(size) : ProxyRelay::bufferBytes;
    } else {
      startCopying();
    }
  }
  Direction(const Direction &) = delete;
  Direction &operator=(const Direction &) = delete;

  void startCopying() {
    copying = true;
    capacity = ProxyRelay::bufferBytes;
    copyBuffer.resize(capacity);
  }

  bool hasPending() const { return pendingStart < pending.size() || inPipe > 0; }
  bool wantsInput() const {
    return !sourceEnded && pendingStart == pending.size() && inPipe < capacity &&
           (!copying || inPipe == 0);
  }

  // Moves bytes on towards `to`; false when the destination failed.
  bool flush() {
    while (pendingStart < pending.size()) {
      const ssize_t n =
          ::send(to, pending.data() + pendingStart, pending.size() - pendingStart, MSG_NOSIGNAL);
      if (n > 0) {
        pendingStart += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return n < 0 && wouldRetry(errno);
      }
    }
    while (inPipe > 0) {
      const ssize_t n =
          copying ? ::send(to, copyBuffer.data() + (capacity - inPipe), inPipe, MSG_NOSIGNAL)
                  : ::splice(pipeRead.get(), nullptr, to, nullptr, inPipe,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        inPipe -= static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return n < 0 && wouldRetry(errno);
      }
    }
    if (sourceEnded && !passedOnEnd) {
      ::shutdown(to, SHUT_WR);
      passedOnEnd = true;
    }
    return true;
  }

  // Takes in what the source has; false when it failed.
  bool fill() {
    for (;;) {
      ssize_t n;
      if (copying) {
        n = ::recv(from, copyBuffer.data(), capacity, 0);
        if (n > 0) {
          // Kept at the end of the buffer, so `inPipe` counts what is left.
          std::memmove(copyBuffer.data() + (capacity - static_cast<std::size_t>(n)),
                       copyBuffer.data(), static_cast<std::size_t>(n));
        }
      } else {
        n = ::splice(from, nullptr, pipeWrite.get(), nullptr, capacity - inPipe,
                     SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n < 0 && errno == EINVAL && inPipe == 0) {
          startCopying();
          continue;
        }
      }
      if (n > 0) {
        inPipe += static_cast<std::size_t>(n);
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

// splice(2) has no MSG_NOSIGNAL: a splice into a socket whose peer is gone
// raises SIGPIPE. The relay blocks it on its own thread while it runs and
// takes away any it caused before unblocking.
class SigpipeBlock {
public:
  SigpipeBlock() {
    sigemptyset(&pipeOnly_);
    sigaddset(&pipeOnly_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly_, &previous_);
  }
  ~SigpipeBlock() {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1 && sigismember(&previous_, SIGPIPE) == 0) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipeOnly_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock &) = delete;
  SigpipeBlock &operator=(const SigpipeBlock &) = delete;

private:
  sigset_t pipeOnly_{};
  sigset_t previous_{};
};

void makeNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) {
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
}

} // namespace

void ProxyRelay::run(const files::Descriptor &client, const files::Descriptor &upstream,
                     std::vector<std::uint8_t> pending, const std::function<bool()> &keepGoing) {
  const int clientFD = client.get();
  const int upstreamFD = upstream.get();
  const SigpipeBlock sigpipeBlock;
  makeNonBlocking(clientFD);
  makeNonBlocking(upstreamFD);
  Direction toUpstream(clientFD, upstreamFD, std::move(pending));
  Direction toClient(upstreamFD, clientFD, {});
  std::array<Direction *, 2> directions{&toUpstream, &toClient};
  if (!toUpstream.flush()) {
    return;
  }

  while (keepGoing()) {
    if (toUpstream.passedOnEnd && toClient.passedOnEnd) {
      return;
    }
    std::array<pollfd, 2> fds{};
    for (std::size_t i = 0; i < 2; ++i) {
      const auto &reading = *directions[i];
      const auto &writing = *directions[1 - i];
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
      auto &direction = *directions[i];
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
