#include "daemon/control/UnreadReplies.h"

#include <algorithm>

namespace qm {

UnreadReplies::UnreadReplies(std::size_t maxPerUser, Ops ops)
    : maxPerUser_(maxPerUser), ops_(std::move(ops)) {}

UnreadReplies::~UnreadReplies() {
  for (const auto &[uid, fds] : byUser_) {
    for (const int fd : fds) {
      if (fd != writing) {
        ops_.close(fd);
      }
    }
  }
}

std::vector<int> UnreadReplies::takeRead(std::vector<int> &fds) {
  std::vector<int> read;
  std::erase_if(fds, [&](int fd) {
    if (fd == writing || ops_.unread(fd) > 0) {
      return false;
    }
    read.push_back(fd);
    return true;
  });
  return read;
}

bool UnreadReplies::admit(std::uint32_t uid) {
  std::vector<int> read;
  bool admitted = false;
  {
    std::lock_guard guard(lock_);
    auto &fds = byUser_[uid];
    read = takeRead(fds);
    if (fds.size() < maxPerUser_) {
      fds.push_back(writing);
      admitted = true;
    }
  }
  // Closed without the lock: ending a connection is the slow part, and the
  // other handlers need not wait for it.
  for (const int fd : read) {
    ops_.close(fd);
  }
  return admitted;
}

void UnreadReplies::hold(std::uint32_t uid, int fd) {
  std::lock_guard guard(lock_);
  auto &fds = byUser_[uid];
  const auto place = std::find(fds.begin(), fds.end(), writing);
  if (place != fds.end()) {
    *place = fd;
  } else {
    fds.push_back(fd);
  }
}

void UnreadReplies::cancel(std::uint32_t uid) {
  std::lock_guard guard(lock_);
  const auto found = byUser_.find(uid);
  if (found == byUser_.end()) {
    return;
  }
  auto &fds = found->second;
  const auto place = std::find(fds.begin(), fds.end(), writing);
  if (place != fds.end()) {
    fds.erase(place);
  }
  if (fds.empty()) {
    byUser_.erase(found);
  }
}

} // namespace qm
