#include "base/dispatch/glib/MainContextQueue.h"

#include "base/dispatch/CurrentQueue.h"
#include "base/dispatch/Delay.h"

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_set>
#include <utility>

namespace qm::dispatch {

namespace {

// State shared by the queue and the sources it attached, so that a source
// that fires after the queue object went away still finds its work.
struct Core {
  std::string name;
  std::uint64_t id = detail::newQueueId();
  GMainContext *context = nullptr;
  std::mutex mutex;
  std::deque<Task> ready;
  bool drainAttached = false;
  std::unordered_set<GSource *> delayed;

  ~Core() { g_main_context_unref(context); }

  // Runs every ready task, including ones posted meanwhile, one at a time in
  // posting order; the lock is never held while a task runs.
  void drain() {
    detail::CurrentQueueScope scope(id);
    for (;;) {
      Task task;
      {
        std::lock_guard lock(mutex);
        if (ready.empty()) {
          drainAttached = false;
          return;
        }
        task = std::move(ready.front());
        ready.pop_front();
      }
      task();
    }
  }
};

// GLib's own locking is invisible to the thread sanitizer, so what a source
// carries to the context's thread is also handed over under a mutex of ours:
// written under it before the source is attached, read under it when the
// source fires or is dropped. It is one mutex for every hold, constant-
// initialised before any thread runs: a mutex inside the hold would itself be
// written by one thread and locked by another with nothing ordering the two.
std::mutex &handoverMutex() {
  static std::mutex mutex;
  return mutex;
}

// What a drain source carries to the context's thread.
struct DrainHold {
  std::shared_ptr<Core> core;
};

gboolean runDrain(gpointer data) {
  auto *hold = static_cast<DrainHold *>(data);
  std::shared_ptr<Core> core;
  {
    std::lock_guard lock(handoverMutex());
    core = hold->core;
  }
  core->drain();
  return G_SOURCE_REMOVE;
}

struct DelayedHold {
  std::shared_ptr<Core> core;
  Task task;
  GSource *source = nullptr;
};

gboolean runDelayed(gpointer data) {
  auto *hold = static_cast<DelayedHold *>(data);
  std::shared_ptr<Core> core;
  Task task;
  GSource *source = nullptr;
  {
    std::lock_guard lock(handoverMutex());
    core = hold->core;
    task = std::move(hold->task);
    source = hold->source;
  }
  bool owned = false;
  {
    std::lock_guard lock(core->mutex);
    owned = core->delayed.erase(source) == 1;
  }
  if (owned) {
    g_source_unref(source);
  }
  detail::CurrentQueueScope scope(core->id);
  task();
  return G_SOURCE_REMOVE;
}

template <class Hold> void deleteHold(gpointer data) {
  auto *hold = static_cast<Hold *>(data);
  { std::lock_guard lock(handoverMutex()); }
  delete hold;
}

class GlibSerialQueue final : public SerialQueue {
public:
  GlibSerialQueue(std::string name, GMainContext *context) : core_(std::make_shared<Core>()) {
    core_->name = std::move(name);
    core_->context = g_main_context_ref(context ? context : g_main_context_default());
  }

  ~GlibSerialQueue() override {
    std::unordered_set<GSource *> dropped;
    {
      std::lock_guard lock(core_->mutex);
      dropped.swap(core_->delayed);
    }
    for (GSource *source : dropped) {
      g_source_destroy(source);
      g_source_unref(source);
    }
  }

  const std::string &name() const override { return core_->name; }

  void async(Task task) override {
    bool attach = false;
    {
      std::lock_guard lock(core_->mutex);
      core_->ready.push_back(std::move(task));
      attach = !core_->drainAttached;
      core_->drainAttached = true;
    }
    if (attach) {
      GSource *source = g_idle_source_new();
      g_source_set_priority(source, G_PRIORITY_DEFAULT);
      DrainHold *hold = nullptr;
      {
        std::lock_guard lock(handoverMutex());
        hold = new DrainHold{core_};
      }
      g_source_set_callback(source, runDrain, hold, deleteHold<DrainHold>);
      g_source_attach(source, core_->context);
      g_source_unref(source);
    }
  }

  void asyncAfter(double delaySeconds, Task task) override {
    const auto ms = static_cast<guint>(
        std::min<std::int64_t>(detail::delayNs(delaySeconds) / 1000000, G_MAXUINT));
    GSource *source = g_timeout_source_new(ms);
    DelayedHold *hold = nullptr;
    {
      std::lock_guard lock(handoverMutex());
      hold = new DelayedHold{core_, std::move(task), source};
    }
    g_source_set_callback(source, runDelayed, hold, deleteHold<DelayedHold>);
    {
      // Kept (with a reference) until it fires or the queue goes away.
      std::lock_guard lock(core_->mutex);
      core_->delayed.insert(g_source_ref(source));
    }
    g_source_attach(source, core_->context);
    g_source_unref(source);
  }

  // True inside this queue's work, and on the thread that is iterating the
  // context (work posted from there would otherwise wait on itself).
  bool isCurrent() const override {
    return detail::currentQueueId() == core_->id || g_main_context_is_owner(core_->context);
  }

private:
  std::shared_ptr<Core> core_;
};

} // namespace

std::shared_ptr<SerialQueue> MainContextQueue::create(std::string name, GMainContext *context) {
  return std::make_shared<GlibSerialQueue>(std::move(name), context);
}

} // namespace qm::dispatch
