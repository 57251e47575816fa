#include "app/desktop/WebInspectorSwitch.h"

#include "app/shell/WebInspectorPolicy.h"

#include <glib-unix.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <sys/timerfd.h>
#include <unistd.h>

namespace qm {

namespace {

// While inspection is off the timer still waits, far ahead, only to hear of
// clock changes.
constexpr double kIdleTimerLeadSeconds = 365.0 * 86400;

gboolean onTimerReadable(gint, GIOCondition, gpointer data) {
  static_cast<WebInspectorSwitch *>(data)->timerReadable();
  return G_SOURCE_CONTINUE;
}

} // namespace

WebInspectorSwitch::WebInspectorSwitch(WebKitWebView *webView, platform::UserDefaults &defaults,
                                       std::function<double()> wallNow, log::Sink log)
    : webView_(webView), defaults_(defaults), wallNow_(std::move(wallNow)), log_(std::move(log)) {
  g_object_add_weak_pointer(G_OBJECT(webView_), reinterpret_cast<gpointer *>(&webView_));
  timerFd_ = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timerFd_ >= 0) {
    timerSource_ = g_unix_fd_add(timerFd_, G_IO_IN, onTimerReadable, this);
  }
  refresh();
}

WebInspectorSwitch::~WebInspectorSwitch() {
  if (timerSource_ != 0) {
    g_source_remove(timerSource_);
  }
  if (timerFd_ >= 0) {
    ::close(timerFd_);
  }
  if (webView_ != nullptr) {
    g_object_remove_weak_pointer(G_OBJECT(webView_), reinterpret_cast<gpointer *>(&webView_));
  }
}

void WebInspectorSwitch::refresh() {
  const auto refreshed = WebInspectorPolicy::refresh(defaults_, wallNow_());
  if (refreshed.removed) {
    log_(std::string("[WebInspector] ") + WebInspectorPolicy::kRejectedLogLine);
  }
  apply(refreshed.decision.onUntil.has_value());
  arm(refreshed.decision.onUntil);
}

void WebInspectorSwitch::apply(bool inspectable) {
  if (webView_ == nullptr) {
    return;
  }
  WebKitSettings *settings = webkit_web_view_get_settings(webView_);
  if (static_cast<bool>(webkit_settings_get_enable_developer_extras(settings)) == inspectable) {
    return;
  }
  webkit_settings_set_enable_developer_extras(settings, inspectable);
  log_(inspectable ? "[WebInspector] Web Inspector on" : "[WebInspector] Web Inspector off");
}

void WebInspectorSwitch::arm(std::optional<double> until) {
  if (timerFd_ < 0) {
    return;
  }
  const double at = until.value_or(wallNow_() + kIdleTimerLeadSeconds);
  itimerspec spec{};
  double whole = 0;
  const double fraction = std::modf(at, &whole);
  spec.it_value.tv_sec = static_cast<time_t>(whole);
  spec.it_value.tv_nsec = static_cast<long>(fraction * 1e9);
  if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) {
    spec.it_value.tv_nsec = 1; // zero would disarm it
  }
  ::timerfd_settime(timerFd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr);
}

void WebInspectorSwitch::timerReadable() {
  std::uint64_t expirations = 0;
  // ECANCELED: the clock was set; either way the value is decided afresh.
  while (::read(timerFd_, &expirations, sizeof expirations) < 0 && errno == EINTR) {
  }
  refresh();
}

} // namespace qm
