#pragma once

#include <poll.h>
#include <span>
#include <vector>

namespace qm {

// Descriptors a channel waits on, watched by another component's poll loop,
// so a channel that only waits needs no thread of its own. Both calls come
// from that loop's one thread.
class PolledChannel {
public:
  virtual ~PolledChannel() = default;
  // Adds the descriptors to watch now.
  virtual void watch(std::vector<pollfd> &fds) = 0;
  // What poll said of the descriptors the last watch() added, in its order.
  virtual void ready(std::span<const pollfd> fds) = 0;
};

} // namespace qm
