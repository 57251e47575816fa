/*
 * Keeps WebKit's developer extras in step with a decision read from the user defaults. refresh
 * reads the decision, applies it to the web view and arms the alarm, whose ring calls refresh
 * again, so the cycle keeps itself going. Once the web view is destroyed, its weak pointer turns
 * null and only the applying stops.
 */
#include "app/desktop/WebInspectorSwitch.h"

#include "app/shell/WebInspectorPolicy.h"

#include <webkit2/webkit2.h>

namespace qm {

namespace {

// While inspection is off the alarm still waits, far ahead, only to hear of
// clock changes.
constexpr double kIdleTimerLeadSeconds = 365.0 * 86400;

} // namespace

WebInspectorSwitch::WebInspectorSwitch(WebKitWebView *webView, platform::UserDefaults &defaults,
                                       std::function<double()> wallNow, log::Sink log)
    : webView_(webView), defaults_(defaults), wallNow_(std::move(wallNow)), log_(std::move(log)),
      alarm_([this] { refresh(); }) {
  g_object_add_weak_pointer(G_OBJECT(webView_), reinterpret_cast<gpointer *>(&webView_));
  refresh();
}

WebInspectorSwitch::~WebInspectorSwitch() {
  if (webView_ != nullptr) {
    g_object_remove_weak_pointer(G_OBJECT(webView_), reinterpret_cast<gpointer *>(&webView_));
  }
}

void WebInspectorSwitch::refresh() {
  const auto refreshed = WebInspectorPolicy::refresh(defaults_, wallNow_());
  if (refreshed.removed) {
    log_(std::string("[WebInspector] ") + WebInspectorPolicy::kRejectedLogLine);
  }
  // No expiry means off; an expiry means on until the alarm set below rings.
  apply(refreshed.decision.onUntil.has_value());
  arm(refreshed.decision.onUntil);
}

void WebInspectorSwitch::apply(bool inspectable) {
  if (webView_ == nullptr) {
    return;
  }
  WebKitSettings *settings = webkit_web_view_get_settings(webView_);
  // Skips a setting that is already in place, so repeated refreshes do not fill the log.
  if (static_cast<bool>(webkit_settings_get_enable_developer_extras(settings)) == inspectable) {
    return;
  }
  webkit_settings_set_enable_developer_extras(settings, inspectable);
  log_(inspectable ? "[WebInspector] Web Inspector on" : "[WebInspector] Web Inspector off");
}

void WebInspectorSwitch::arm(std::optional<double> until) {
  alarm_.arm(until.value_or(wallNow_() + kIdleTimerLeadSeconds));
}

} // namespace qm
