#pragma once

#include "app/lock-in/LockInScheduler.h"

#include <glib.h>

#include <functional>
#include <memory>

namespace qm {

// The coordinator's retry timer as a timeout source on the app's main
// context (the one the coordinator's queue runs on); call it from that
// context's thread. GLib timeouts count awake time only, so systemDidWake()
// runs a pending action at once.
class MainLoopLockInScheduler : public LockInScheduler {
public:
  explicit MainLoopLockInScheduler(GMainContext *context);
  ~MainLoopLockInScheduler() override;
  MainLoopLockInScheduler(const MainLoopLockInScheduler &) = delete;
  MainLoopLockInScheduler &operator=(const MainLoopLockInScheduler &) = delete;

  void schedule(double afterSeconds, std::function<void()> action) override;
  void systemDidWake() override;

  bool hasPendingAction() const { return pending_ != nullptr; }

private:
  struct Pending;
  void cancelPending();
  static gboolean fire(gpointer data);

  GMainContext *context_;
  Pending *pending_ = nullptr;
};

} // namespace qm
