#include "daemon/control/UnreadReplies.h"

#include <algorithm>

namespace qm {

UnreadReplies::UnreadReplies(Limits limits, Ops ops) : limits_(limits), ops_(std::move(ops)) {}

UnreadReplies::~UnreadReplies() {
  for (const auto &held : held_) {
    ops_.close(held.fd);
  }
}

void UnreadReplies::takeDue(double now, std::vector<int> &out) {
  // Read ones behind an unread one wait their turn: at most the bound, for
  // at most the time limit, and each look costs the handlers no more than
  // what they let go.
  while (!held_.empty() &&
         (held_.front().place.until <= now || ops_.unread(held_.front().fd) == 0)) {
    out.push_back(held_.front().fd);
    held_.pop_front();
  }
}

UnreadReplies::Place UnreadReplies::place() {
  std::lock_guard guard(lock_);
  return {nextOrder_++, ops_.now() + limits_.holdSeconds};
}

bool UnreadReplies::hold(int fd, Place place) {
  std::vector<int> done;
  bool evicted = false;
  {
    std::lock_guard guard(lock_);
    takeDue(ops_.now(), done);
    const bool full = held_.size() >= limits_.maxHeld;
    if (full && (held_.empty() || place.order < held_.front().place.order)) {
      // Overtaken past the bound: it is itself the one held longest.
      done.push_back(fd);
    } else {
      if (full) {
        done.push_back(held_.front().fd);
        held_.pop_front();
      }
      // Mostly the newest; one whose handler was overtaken goes in its turn.
      const auto at = std::upper_bound(
          held_.begin(), held_.end(), place.order,
          [](std::uint64_t order, const Held &held) { return order < held.place.order; });
      held_.insert(at, {fd, place});
    }
    evicted = full;
  }
  // Closed without the lock: ending a connection is the slow part, and the
  // other handlers need not wait for it.
  for (const int finished : done) {
    ops_.close(finished);
  }
  return evicted;
}

std::optional<double> UnreadReplies::sweep() {
  std::vector<int> done;
  std::optional<double> next;
  {
    std::lock_guard guard(lock_);
    takeDue(ops_.now(), done);
    if (!held_.empty()) {
      next = held_.front().place.until;
    }
  }
  for (const int finished : done) {
    ops_.close(finished);
  }
  return next;
}

} // namespace qm
