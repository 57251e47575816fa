#pragma once

#include "base/dispatch/SerialQueue.h"

#include <functional>
#include <memory>
#include <mutex>

namespace qm::dispatch {

// A serial queue that runs one more step after each task it was given: after
// every `async`, `asyncAfter` and outer `sync` task, never in the middle of
// one (a `sync` from the queue's own work runs inline without it). So the
// epilogue sees the state every task left, which is the state anything else
// queued there could have seen.
class SerialQueueWithEpilogue final : public SerialQueue {
public:
  static std::shared_ptr<SerialQueueWithEpilogue> wrap(std::shared_ptr<SerialQueue> inner);

  // Any thread; tasks that end after the call run the new epilogue.
  void setEpilogue(std::function<void()> epilogue);

  const std::string &name() const override { return inner_->name(); }
  void async(Task task) override;
  void asyncAfter(double delaySeconds, Task task) override;
  void sync(const Task &task) override;
  // sync() for work that only reads: it leaves the state as the last
  // epilogue saw it, so none follows it.
  void syncReading(const Task &task);
  bool isCurrent() const override { return inner_->isCurrent(); }

private:
  explicit SerialQueueWithEpilogue(std::shared_ptr<SerialQueue> inner);
  Task withEpilogue(Task task) const;

  const std::shared_ptr<SerialQueue> inner_;
  // Shared with the wrapped tasks, which may outlive this queue.
  struct Slot {
    std::mutex lock;
    std::shared_ptr<const std::function<void()>> epilogue;

    void run();
  };
  const std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

} // namespace qm::dispatch
