#pragma once

#include <cstdint>

namespace qm::dispatch::detail {

// Each queue has a process-unique id; the thread running a queue's work marks
// itself with that id so isCurrent() can be answered without touching the
// queue's own state (ids, unlike addresses, are never reused).
std::uint64_t newQueueId();
std::uint64_t currentQueueId();

// Marks the calling thread as running the given queue's work for its lifetime.
class CurrentQueueScope {
public:
  explicit CurrentQueueScope(std::uint64_t id);
  ~CurrentQueueScope();
  CurrentQueueScope(const CurrentQueueScope &) = delete;
  CurrentQueueScope &operator=(const CurrentQueueScope &) = delete;

private:
  std::uint64_t previous_;
};

} // namespace qm::dispatch::detail
