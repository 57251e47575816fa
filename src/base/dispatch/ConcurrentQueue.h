#pragma once

#include "base/dispatch/Task.h"

#include <cstddef>
#include <memory>
#include <string>

namespace qm::dispatch {

// A named queue whose work may run in parallel, on at most `width` threads.
// Threads start when work comes and end after `idleSeconds` without work, so a
// pool at rest holds none.
class ConcurrentQueue {
public:
  static constexpr double kDefaultIdleSeconds = 5.0;

  virtual ~ConcurrentQueue() = default;

  static std::shared_ptr<ConcurrentQueue> create(std::string name, std::size_t width,
                                                 double idleSeconds = kDefaultIdleSeconds);

  virtual const std::string &name() const = 0;
  virtual void async(Task task) = 0;
};

} // namespace qm::dispatch
