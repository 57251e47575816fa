#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace qm {

// Connections whose reply was written but may not have been read yet, by the
// peer's uid. An unread reply stays in kernel memory for as long as its
// reader keeps the connection open, so each user may hold only a few: the
// server keeps the connection until its reply is read (or the reader closes)
// and serves no further request of that user beyond the bound.
class UnreadReplies {
public:
  struct Ops {
    // Bytes the socket has sent that its reader has not yet taken.
    std::function<std::size_t(int fd)> unread;
    std::function<void(int fd)> close;
  };

  UnreadReplies(std::size_t maxPerUser, Ops ops);
  ~UnreadReplies();
  UnreadReplies(const UnreadReplies &) = delete;
  UnreadReplies &operator=(const UnreadReplies &) = delete;

  // Whether `uid` may be sent another reply, and if so a place kept for it
  // (so concurrent replies cannot pass the bound); connections already read
  // are let go first.
  bool admit(std::uint32_t uid);
  // Fills the place admitted: keeps `fd`, whose reply was written, until its
  // reader has taken it.
  void hold(std::uint32_t uid, int fd);
  // Gives the place admitted back: its reply was not written whole.
  void cancel(std::uint32_t uid);

private:
  // Takes the connections whose reply was read out of `fds`, to be closed.
  std::vector<int> takeRead(std::vector<int> &fds);

  // A place admitted whose reply is still being written.
  static constexpr int writing = -1;

  const std::size_t maxPerUser_;
  Ops ops_;
  std::mutex lock_;
  std::map<std::uint32_t, std::vector<int>> byUser_;
};

} // namespace qm
