/*
 * Writes bytes to one descriptor under a lock, either completely within a stall budget or as a
 * single attempt that may be dropped. Both paths run with the lock held by write(), and both set
 * closed_ on a hard error, after which write() refuses further bytes.
 */
#include "extension-support/FDWriter.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <unistd.h>

namespace qm {

FDWriter::FDWriter(int fd, Mode mode, double stallBudgetSec)
    : fd_(fd), mode_(mode), stallBudgetSec_(stallBudgetSec) {}

// O_NONBLOCK belongs to the open file description, so duplicates of this descriptor change with
// it.
void FDWriter::makeNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) {
    (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
}

bool FDWriter::isClosed() const {
  std::lock_guard guard(lock_);
  return closed_;
}

bool FDWriter::write(std::string_view bytes) {
  std::lock_guard guard(lock_);
  if (closed_) {
    return false;
  }
  return mode_ == Mode::frames ? writeFrames(bytes) : writeDroppable(bytes);
}

bool FDWriter::writeFrames(std::string_view bytes) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> stalledSince;
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd_, bytes.data(), bytes.size());
    if (wrote > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
      stalledSince.reset();
      continue;
    }
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto now = Clock::now();
      if (!stalledSince) {
        stalledSince = now;
      }
      if (std::chrono::duration<double>(now - *stalledSince).count() >= stallBudgetSec_) {
        break;
      }
      // Waits in slices of at most 100 ms, so the budget is checked again between them and can be
      // overrun by about one slice.
      pollfd writable{fd_, POLLOUT, 0};
      (void)::poll(&writable, 1, 100);
      continue;
    }
    break;
  }
  // Part of a frame may already be out, and anything sent after it would be read as its remainder.
  if (!bytes.empty()) {
    closed_ = true;
    return false;
  }
  return true;
}

bool FDWriter::writeDroppable(std::string_view bytes) {
  if (bytes.size() > droppableMaxBytes) {
    bytes = bytes.substr(0, droppableMaxBytes);
  }
  pollfd writable{fd_, POLLOUT, 0};
  if (::poll(&writable, 1, 0) <= 0 || (writable.revents & POLLOUT) == 0) {
    return false;
  }
  const ssize_t wrote = ::write(fd_, bytes.data(), bytes.size());
  if (wrote < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
    closed_ = true;
  }
  // Compared with the shortened size: 600 bytes cut to 512 still count as written.
  return wrote == static_cast<ssize_t>(bytes.size());
}

} // namespace qm
