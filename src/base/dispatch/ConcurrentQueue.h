#pragma once

#include "base/dispatch/Task.h"

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace qm::dispatch {

// A named queue whose work may run in parallel, on at most `width` threads.
// Threads start when work comes and end after `idleSeconds` without work, so a
// pool at rest holds none. A start the machine refuses keeps the work queued
// and is tried again, backing off; nothing throws.
class ConcurrentQueue {
public:
  static constexpr double kDefaultIdleSeconds = 5.0;

  virtual ~ConcurrentQueue() = default;

  static std::shared_ptr<ConcurrentQueue> create(std::string name, std::size_t width,
                                                 double idleSeconds = kDefaultIdleSeconds);
  // A pool whose first `kept` threads start now and wait, asleep, for as long
  // as the pool lives: for work that must run even when the machine later
  // has no thread to spare. Threads beyond them come and go as above.
  static std::shared_ptr<ConcurrentQueue> createKeeping(std::string name, std::size_t width,
                                                        std::size_t kept);

  virtual const std::string &name() const = 0;
  virtual void async(Task task) = 0;
  // Queues `task` only when a worker is free for it or can start now, and
  // says so; otherwise leaves it with the caller, who may run it itself
  // rather than wait for the machine to spare a thread.
  virtual bool tryAsync(Task &task) {
    async(std::move(task));
    return true;
  }
};

} // namespace qm::dispatch
