/*
 * Keeps at most one GLib timeout source alive and runs its action once. schedule cancels the old
 * source before attaching a new one, and a wake reschedules the same action with no delay. The
 * source owns its Pending, while the scheduler holds its own reference to the source until it
 * fires or is cancelled.
 */
#include "app/lock-in/linux/MainLoopLockInScheduler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace qm {

struct MainLoopLockInScheduler::Pending {
  MainLoopLockInScheduler *owner;
  GSource *source;
  std::function<void()> action;
};

MainLoopLockInScheduler::MainLoopLockInScheduler(GMainContext *context)
    : context_(g_main_context_ref(context)) {}

MainLoopLockInScheduler::~MainLoopLockInScheduler() {
  cancelPending();
  g_main_context_unref(context_);
}

void MainLoopLockInScheduler::cancelPending() {
  if (pending_ == nullptr) {
    return;
  }
  // Copied out first, because the Pending holding this pointer may be gone after g_source_destroy.
  GSource *source = pending_->source;
  pending_ = nullptr;
  // Destroying the source frees its Pending through the destroy notify.
  g_source_destroy(source);
  g_source_unref(source);
}

gboolean MainLoopLockInScheduler::fire(gpointer data) {
  auto *pending = static_cast<Pending *>(data);
  MainLoopLockInScheduler *owner = pending->owner;
  // Cleared before the action runs, so a schedule call inside it starts afresh and does not cancel
  // the source being dispatched.
  if (owner->pending_ == pending) {
    owner->pending_ = nullptr;
    g_source_unref(pending->source);
  }
  // The action may schedule the next one; this source is done either way.
  auto action = std::move(pending->action);
  action();
  return G_SOURCE_REMOVE;
}

void MainLoopLockInScheduler::schedule(double afterSeconds, std::function<void()> action) {
  cancelPending();
  constexpr double maxMs = static_cast<double>(std::numeric_limits<guint>::max());
  // Rounds up so the timer is not early: 0.0004 s gives 1 ms, not 0. Infinity or NaN waits the
  // longest a guint can hold.
  const double ms =
      std::isfinite(afterSeconds) ? std::ceil(std::max(afterSeconds, 0.0) * 1000) : maxMs;
  GSource *source = g_timeout_source_new(static_cast<guint>(std::min(ms, maxMs)));
  auto *pending = new Pending{this, source, std::move(action)};
  g_source_set_callback(source, &MainLoopLockInScheduler::fire, pending,
                        [](gpointer data) { delete static_cast<Pending *>(data); });
  pending_ = pending;
  g_source_attach(source, context_);
}

void MainLoopLockInScheduler::systemDidWake() {
  if (pending_ == nullptr) {
    return;
  }
  // Moved out before schedule, which cancels and frees the Pending.
  auto action = std::move(pending_->action);
  schedule(0, std::move(action));
}

} // namespace qm
