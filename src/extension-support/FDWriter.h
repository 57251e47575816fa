#pragma once

#include <mutex>
#include <string_view>

namespace qm {

// One output descriptor of a browser-side helper, written under its own lock
// so whole frames never interleave. `frames` writes all bytes, waiting on a
// full pipe for at most the stall budget (restarted by every byte of
// progress); `droppable` makes one non-blocking attempt of at most 512 bytes
// so logging never holds anything up. A failed write closes the writer for
// good. Use it over a non-blocking descriptor: a browser that stops reading
// must never block the writer's caller beyond the budget.
class FDWriter {
public:
  enum class Mode { frames, droppable };

  static constexpr std::size_t droppableMaxBytes = 512;
  static constexpr double framesEagainBudgetSec = 2.0;

  FDWriter(int fd, Mode mode, double stallBudgetSec = framesEagainBudgetSec);

  // True when the write counts as done.
  bool write(std::string_view bytes);
  bool isClosed() const;

  // What a writer's descriptor needs before use; without it a full pipe
  // blocks in write() and the stall budget never applies.
  static void makeNonBlocking(int fd);

private:
  bool writeFrames(std::string_view bytes);
  bool writeDroppable(std::string_view bytes);

  const int fd_;
  const Mode mode_;
  const double stallBudgetSec_;
  mutable std::mutex lock_;
  bool closed_ = false;
};

} // namespace qm
