#pragma once

#include "base/files/Descriptor.h"

#include <functional>

namespace qm::platform {

// One alarm at an absolute wall-clock time (seconds since the epoch), heard
// on the thread default GLib main context. It also rings whenever the
// system clock is set, so a clock moved forward or back past the time is
// seen at once. Re-arming replaces the time. Main thread only.
class WallClockAlarm {
public:
  explicit WallClockAlarm(std::function<void()> onRing);
  ~WallClockAlarm();
  WallClockAlarm(const WallClockAlarm &) = delete;
  WallClockAlarm &operator=(const WallClockAlarm &) = delete;

  // False when the system gave no timer: the alarm never rings.
  bool ok() const { return timerFd_.valid(); }
  void arm(double wallSeconds);

  // For the main-context trampoline.
  void readable();

private:
  std::function<void()> onRing_;
  files::Descriptor timerFd_;
  unsigned source_ = 0;
};

} // namespace qm::platform
