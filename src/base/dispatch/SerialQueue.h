#pragma once

#include "base/dispatch/Task.h"

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace qm::dispatch {

// A named queue that runs its work one item at a time, in order. Delays are
// measured on the uptime clock (the one that stops while the machine sleeps).
class SerialQueue {
public:
  static constexpr double kDefaultIdleSeconds = 5.0;

  virtual ~SerialQueue() = default;

  // A real queue backed by one thread of its own while it has work, due or
  // delayed; the thread ends after `idleSeconds` without any and starts again
  // when work comes. A start the machine refuses keeps the work queued and is
  // tried again, backing off; nothing throws.
  static std::shared_ptr<SerialQueue> create(std::string name,
                                             double idleSeconds = kDefaultIdleSeconds);
  // A real queue whose thread starts now and waits, asleep, for as long as
  // the queue lives: for work that must run even when the machine later has
  // no thread to spare.
  static std::shared_ptr<SerialQueue> createKept(std::string name);
  // A queue like create()'s whose work, while the machine refuses it a
  // thread, runs on the process's one reserve thread, started with the first
  // such queue and kept: for work that must not wait for the shortage to end
  // yet may wait behind other such work. Work runs in order, one item at a
  // time, as on any serial queue.
  static std::shared_ptr<SerialQueue> createWithReserve(std::string name);
  // A queue whose work always runs on that reserve thread, never on one of
  // its own: for the one such queue busy most often, so that its work costs
  // no thread start of its own (the reserve waits asleep otherwise).
  static std::shared_ptr<SerialQueue> createOnReserve(std::string name);

  virtual const std::string &name() const = 0;
  virtual void async(Task task) = 0;
  virtual void asyncAfter(double delaySeconds, Task task) = 0;
  // Runs the task and waits for it; runs inline when already on this queue.
  // By default it posts the task and blocks until it has run.
  virtual void sync(const Task &task);
  virtual bool isCurrent() const = 0;

  // sync() that hands back the task's result.
  template <class F> auto syncValue(F &&f) -> std::invoke_result_t<F &> {
    using R = std::invoke_result_t<F &>;
    if constexpr (std::is_void_v<R>) {
      sync([&] { f(); });
    } else {
      std::optional<R> result;
      sync([&] { result.emplace(f()); });
      return std::move(*result);
    }
  }
};

} // namespace qm::dispatch
