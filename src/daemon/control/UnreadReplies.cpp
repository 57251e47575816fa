#include "daemon/control/UnreadReplies.h"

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
  while (!held_.empty() && (held_.front().until <= now || ops_.unread(held_.front().fd) == 0)) {
    out.push_back(held_.front().fd);
    held_.pop_front();
  }
}

bool UnreadReplies::hold(int fd) {
  std::vector<int> done;
  bool evicted = false;
  {
    std::lock_guard guard(lock_);
    const double now = ops_.now();
    takeDue(now, done);
    if (held_.size() >= limits_.maxHeld && !held_.empty()) {
      done.push_back(held_.front().fd);
      held_.pop_front();
      evicted = true;
    }
    held_.push_back({fd, now + limits_.holdSeconds});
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
      next = held_.front().until;
    }
  }
  for (const int finished : done) {
    ops_.close(finished);
  }
  return next;
}

} // namespace qm
