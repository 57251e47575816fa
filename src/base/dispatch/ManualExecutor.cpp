#include "base/dispatch/ManualExecutor.h"

#include "base/dispatch/CurrentQueue.h"
#include "base/dispatch/Delay.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace qm::dispatch {

// Virtual time is kept in whole nanoseconds so that repeated intervals add up
// exactly (ten steps of 0.1 s land on 1 s, not just short of it).
struct ManualExecutor::Impl {
  struct Item {
    std::uint64_t queueId;
    Task task;
  };
  // Keyed by (due time, posting order): the map's first entry runs next.
  using Key = std::pair<std::int64_t, std::uint64_t>;

  std::function<void(double)> onAdvance;
  mutable std::mutex mutex;
  std::int64_t nowNs = 0;
  std::uint64_t nextSeq = 0;
  std::map<Key, Item> items;
  bool closed = false;

  void post(std::uint64_t queueId, std::int64_t delayNs, Task task) {
    std::lock_guard lock(mutex);
    if (closed) {
      return;
    }
    items.emplace(Key{nowNs + delayNs, nextSeq++}, Item{queueId, std::move(task)});
  }

  // Runs the earliest item due no later than `limitNs`, first moving time to
  // it; false when there is none.
  bool runNext(std::int64_t limitNs) {
    Item item;
    std::int64_t step = 0;
    {
      std::lock_guard lock(mutex);
      if (items.empty() || items.begin()->first.first > limitNs) {
        return false;
      }
      auto node = items.extract(items.begin());
      if (node.key().first > nowNs) {
        step = node.key().first - nowNs;
        nowNs = node.key().first;
      }
      item = std::move(node.mapped());
    }
    if (step > 0 && onAdvance) {
      onAdvance(static_cast<double>(step) / 1e9);
    }
    detail::CurrentQueueScope scope(item.queueId);
    item.task();
    return true;
  }
};

namespace {

class ManualSerialQueue final : public SerialQueue {
public:
  ManualSerialQueue(std::shared_ptr<ManualExecutor::Impl> impl, std::string name)
      : impl_(std::move(impl)), name_(std::move(name)) {}

  const std::string &name() const override { return name_; }
  void async(Task task) override { impl_->post(id_, 0, std::move(task)); }
  void asyncAfter(double delaySeconds, Task task) override {
    impl_->post(id_, detail::delayNs(delaySeconds), std::move(task));
  }
  void sync(const Task &task) override {
    detail::CurrentQueueScope scope(id_);
    task();
  }
  bool isCurrent() const override { return detail::currentQueueId() == id_; }

private:
  std::shared_ptr<ManualExecutor::Impl> impl_;
  std::string name_;
  std::uint64_t id_ = detail::newQueueId();
};

class ManualConcurrentQueue final : public ConcurrentQueue {
public:
  ManualConcurrentQueue(std::shared_ptr<ManualExecutor::Impl> impl, std::string name)
      : impl_(std::move(impl)), name_(std::move(name)) {}

  const std::string &name() const override { return name_; }
  void async(Task task) override { impl_->post(id_, 0, std::move(task)); }

private:
  std::shared_ptr<ManualExecutor::Impl> impl_;
  std::string name_;
  std::uint64_t id_ = detail::newQueueId();
};

} // namespace

ManualExecutor::ManualExecutor(std::function<void(double)> onAdvance)
    : impl_(std::make_shared<Impl>()) {
  impl_->onAdvance = std::move(onAdvance);
}

// Pending work often holds its own queue (and so this executor's state);
// dropping it here breaks those cycles. Queues that outlive the executor
// accept no more work.
ManualExecutor::~ManualExecutor() {
  std::map<Impl::Key, Impl::Item> dropped;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->closed = true;
    dropped.swap(impl_->items);
  }
}

std::shared_ptr<SerialQueue> ManualExecutor::makeSerialQueue(std::string name) {
  return std::make_shared<ManualSerialQueue>(impl_, std::move(name));
}

std::shared_ptr<ConcurrentQueue> ManualExecutor::makeConcurrentQueue(std::string name) {
  return std::make_shared<ManualConcurrentQueue>(impl_, std::move(name));
}

double ManualExecutor::now() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<double>(impl_->nowNs) / 1e9;
}

void ManualExecutor::advance(double seconds) {
  std::int64_t target = 0;
  {
    std::lock_guard lock(impl_->mutex);
    target = impl_->nowNs + detail::delayNs(seconds);
  }
  while (impl_->runNext(target)) {
  }
  std::int64_t step = 0;
  {
    std::lock_guard lock(impl_->mutex);
    if (target > impl_->nowNs) {
      step = target - impl_->nowNs;
      impl_->nowNs = target;
    }
  }
  if (step > 0 && impl_->onAdvance) {
    impl_->onAdvance(static_cast<double>(step) / 1e9);
  }
}

void ManualExecutor::runUntilIdle() {
  std::int64_t now = 0;
  {
    std::lock_guard lock(impl_->mutex);
    now = impl_->nowNs;
  }
  while (impl_->runNext(now)) {
  }
}

std::size_t ManualExecutor::pendingCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->items.size();
}

} // namespace qm::dispatch
