/*
 * Rings a callback from the GLib main loop by watching a real-time timerfd. The constructor makes
 * the timer and its source once, arm() only sets the time, and readable() consumes the event
 * before it calls the owner. A ring can come early, when the clock is set, so the owner has to
 * compare the time itself and arm again if needed.
 */
#include "platform/linux/desktop/WallClockAlarm.h"

#include <glib-unix.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <sys/timerfd.h>
#include <unistd.h>

namespace qm::platform {

namespace {

gboolean onReadable(gint, GIOCondition, gpointer data) {
  static_cast<WallClockAlarm *>(data)->readable();
  // Keeps the source for the next arm(), which adds none of its own.
  return G_SOURCE_CONTINUE;
}

} // namespace

WallClockAlarm::WallClockAlarm(std::function<void()> onRing)
    : onRing_(std::move(onRing)),
      timerFd_(::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC)) {
  if (timerFd_) {
    // Attaches to GLib's global default main context, where g_source_remove() also looks the id
    // up.
    source_ = g_unix_fd_add(timerFd_.get(), G_IO_IN, onReadable, this);
  }
}

// The source goes before the descriptor it watches is closed.
WallClockAlarm::~WallClockAlarm() {
  if (source_ != 0) {
    g_source_remove(source_);
  }
}

void WallClockAlarm::arm(double wallSeconds) {
  if (!timerFd_) {
    return;
  }
  // The interval stays zero, so the timer fires once. For example, 1700000000.25 becomes
  // 1700000000 s and 250000000 ns.
  itimerspec when{};
  double whole = 0;
  const double fraction = std::modf(wallSeconds, &whole);
  when.it_value.tv_sec = static_cast<time_t>(whole);
  when.it_value.tv_nsec = static_cast<long>(fraction * 1e9);
  if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) {
    when.it_value.tv_nsec = 1; // zero would disarm it
  }
  ::timerfd_settime(timerFd_.get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &when, nullptr);
}

void WallClockAlarm::readable() {
  // The read clears the descriptor's readiness; without it the source would ring again on every
  // loop pass. The count itself is not used.
  std::uint64_t expirations = 0;
  // ECANCELED: the clock was set; either way the owner decides afresh.
  while (::read(timerFd_.get(), &expirations, sizeof expirations) < 0 && errno == EINTR) {
  }
  onRing_();
}

} // namespace qm::platform
