#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace qm {

// Connections whose reply was written whole but may not have been read yet.
// The server keeps each one until its reader has taken the reply, and no
// longer than a time limit, so a client that never reads loses only its own
// connection: nobody else's request waits on it or is turned away for it.
// Letting go of a connection loses nothing of its reply, which is already
// in the reader's socket. At most `maxHeld` are kept, the daemon's share of
// the kernel memory unread replies take (each at most the reply's send
// buffer); beyond it the one held longest is let go first.
//
// "Longest" counts from the moment its reply began to be written, not from
// the hold: handlers run at once, and one that finished writing first may
// reach its hold after another that began later.
class UnreadReplies {
public:
  struct Ops {
    // Bytes the socket has sent that its reader has not yet taken.
    std::function<std::size_t(int fd)> unread;
    std::function<void(int fd)> close;
    // Monotonic seconds.
    std::function<double()> now;
  };
  struct Limits {
    std::size_t maxHeld = 256;
    double holdSeconds = 5;
  };

  UnreadReplies(Limits limits, Ops ops);
  ~UnreadReplies();
  UnreadReplies(const UnreadReplies &) = delete;
  UnreadReplies &operator=(const UnreadReplies &) = delete;

  // A connection's place among those held, and the end of its time, as of
  // now: taken just before its reply is written.
  struct Place {
    std::uint64_t order = 0;
    double until = 0;
  };
  Place place();
  // Keeps `fd` at `place` until its reply is read or its time is up. Lets go
  // first of the connections read or timed out, and of the one held longest
  // (which may be `fd` itself) when the bound is reached; true when that
  // bound made one go unread.
  bool hold(int fd, Place place);
  // Lets go of the connections read or timed out; when any are still held,
  // the time the next one's limit runs out.
  std::optional<double> sweep();

private:
  struct Held {
    int fd;
    Place place;
  };
  // Takes out of `held_` what is to be let go now, oldest first: timed-out
  // ones and read ones, up to the first still unread within its time.
  void takeDue(double now, std::vector<int> &out);

  const Limits limits_;
  Ops ops_;
  std::mutex lock_;
  std::uint64_t nextOrder_ = 0;
  // By place, so also by time limit.
  std::deque<Held> held_;
};

} // namespace qm
